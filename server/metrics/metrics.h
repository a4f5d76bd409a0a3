// The metrics and health endpoint: Prometheus text on 127.0.0.1 only, off unless the
// settings name a port (MetricsPort). One thread answers one request at a time: a request
// line, read with a deadline, then the figures, then the close. What it reads is outside
// input: anything but "GET /metrics" or "GET /health" gets 404, and a request that does not
// come in time or in bounds is closed.
#pragma once

#include "platform/thread_progress.h"
#include "server/plugins/vexa_plugin_abi.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vexa {

// The figures of one scrape.
struct TMetricsSnapshot {
    int Gateways = 0;       // rows in the list
    int GatewaysOnline = 0; // identified gateway connections
    int Clients = 0;        // client slots in use
    std::uint64_t BytesIn = 0;
    std::uint64_t BytesOut = 0;
    std::uint64_t AcceptsRefused = 0;
    std::uint64_t PendingClosed = 0;
    std::uint64_t QueuedBytes = 0;
    std::uint64_t Errors = 0;
    bool ServicesRunning = false;
    std::uint64_t UptimeSeconds = 0;
    std::uint64_t AccessRefused = 0; // connections and frames outside the allow-lists, locked out
    std::uint64_t WrongKeys = 0;
    std::uint64_t TlsHandshakesFailed = 0;
    std::uint64_t TlsClientsAccepted = 0;
    std::int64_t TlsClientsOpen = 0;
    // Listeners the settings ask for that cannot be opened now, and the failures begun since
    // start, by kind (TListenerKind: channel, fixed, udp, thru).
    std::array<std::uint64_t, 4> ListenersFailing{};
    std::array<std::uint64_t, 4> ListenerFailures{};
    // Passes of the worker threads that serve sockets, by thread name.
    std::map<std::string, std::uint64_t> ThreadPasses;
    // How long those passes take, by thread name (the same names as ThreadPasses).
    std::map<std::string, TThreadFigures> ThreadTimes;
    // The MQTT publisher's own figures, when it is loaded and tells them; its Size says
    // which fields it told.
    std::optional<TVexaPluginStats> Publisher;
};

// Where a scrape gets the publisher's figures (the plug-in bridges); called on the
// endpoint's thread without TablesLock, and must not wait for long.
using TPublisherStatsSource = std::function<std::optional<TVexaPluginStats>()>;

// Takes the figures now (the tables under TablesLock for a moment, the publisher's after).
TMetricsSnapshot TakeMetricsSnapshot(const TPublisherStatsSource& publisher = {});
// The Prometheus text format (version 0.0.4) of a snapshot.
std::string MetricsText(const TMetricsSnapshot& snapshot);

enum class TMetricsPath { Metrics, Health, Unknown, Incomplete };
// What a request asks for, from the bytes received so far: Incomplete until its first line
// has ended (CR LF or LF), Unknown for anything but a GET of /metrics or /health (a query
// string is ignored).
TMetricsPath ParseMetricsRequest(std::string_view received);

class TMetricsServer {
  public:
    explicit TMetricsServer(TPublisherStatsSource publisher = {});
    ~TMetricsServer();
    TMetricsServer(const TMetricsServer&) = delete;
    TMetricsServer& operator=(const TMetricsServer&) = delete;

    // Listens on 127.0.0.1:port (0 stops it); a changed port moves it. False when the port
    // cannot be bound (the endpoint is then off, and the next call tries again).
    bool Follow(int port);
    int Port() const { return ListeningPort; }
    // Answered requests, for tests.
    std::uint64_t Answered() const { return Requests.load(); }

  private:
    void Stop();
    void Serve(int listener, int wake);

    const TPublisherStatsSource Publisher;
    int ListeningPort = 0;
    int Listener = -1;
    int Wake = -1;
    std::thread Thread;
    std::atomic<std::uint64_t> Requests{0};
};

} // namespace vexa
