// The MQTT publisher behind the plug-in's entries: a bounded queue, one dispatching thread
// and one libmosquitto client whose own network thread does all socket work and reconnects
// with back-off. Publish and the status entries only add to the queue under a short lock:
// a relay thread never waits for the network.
#pragma once

#include "plugins/pubrelay/publish_queue.h"
#include "plugins/pubrelay/pubrelay_config.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

struct mosquitto;

namespace vexa::pubrelay {

// Topics. The client identifier is one topic level: '/', '+' and '#' in it become '_', and
// an empty one is "_".
std::string ClientTopicLevel(std::string_view clientID);
// "vexa/<client id>/gateway/<number>/data"
std::string GatewayTopic(std::string_view clientID, std::string_view number);
// "vexa/<client id>/status"
std::string StatusTopic(std::string_view clientID);
// The server passes 16 upper-case hexadecimal digits; the topic uses the 8 low ones as the
// server shows numbers, or all 16 when the high half is not zero. Anything else: nothing.
std::optional<std::string> GatewayNumberText(std::u16string_view digits);

// What the publisher's connection is doing (the optional "State" entry).
enum class TLinkState : std::int32_t { Idle = 0, Connected = 1, Retrying = 2 };

// The figures of the optional "PluginStats" entry, taken together under one short lock.
struct TPublisherStats {
    bool Connected = false;
    std::uint64_t QueueMessages = 0;
    std::uint64_t QueueBytes = 0;
    std::uint64_t Dropped = 0;
    std::uint64_t Published = 0;
};

class TPublisher {
  public:
    TPublisher() = default;
    ~TPublisher();
    TPublisher(const TPublisher&) = delete;
    TPublisher& operator=(const TPublisher&) = delete;

    // Replaces the client with one for this configuration (the queue and its messages stay)
    // and waits, at most ConnectWaitMs, for the broker's first answer. True when connected;
    // otherwise the client goes on trying in the background.
    bool Connect(const TPubrelayConfig& config);
    void PublishData(std::string number, std::span<const std::uint8_t> data);
    // Status texts before the first Connect are not kept: there is nothing to report yet.
    void PublishStatus(std::string_view text);
    // A block that could not be queued (its gateway number was unusable): counted as dropped.
    void CountDropped();
    // Gives the queue a short bounded time to drain, then stops everything and reports what
    // was not delivered.
    void Disconnect();

    TLinkState State() const;
    std::uint64_t Dropped() const;
    std::size_t Pending() const;
    // Never waits for the network: Lock is only ever held for a moment.
    TPublisherStats Stats() const;

  private:
    static void OnConnect(mosquitto* client, void* self, int rc);
    static void OnDisconnect(mosquitto* client, void* self, int rc);
    static void OnPublish(mosquitto* client, void* self, int mid);

    // Holding ClientLock: replaces the client with a new one for this configuration and
    // starts its connection. False when the client could not be set up (reported).
    bool StartClient(const TPubrelayConfig& config);
    void Run();
    void ReportDrops(std::unique_lock<std::mutex>& lock);
    // Holding Lock: the dispatcher starts a new client after the pause, which then grows.
    void ScheduleRebuild(const char* reason);
    // Holding ClientLock.
    void StopClient();

    // Order: ClientLock before Lock. The client's network thread takes only Lock.
    std::mutex ClientLock;
    mosquitto* Client = nullptr; // replaced only with ClientLock and Lock held

    mutable std::mutex Lock;
    std::condition_variable Changed;
    TPublishQueue Queue;
    TPubrelayConfig Config;
    bool Configured = false; // a Connect was made since loading (or the last Disconnect)
    TLinkState LinkState = TLinkState::Idle;
    // The first answer Connect waits for: none yet, connected, or failed.
    enum class TOutcome { Waiting, Connected, Failed } Outcome = TOutcome::Waiting;
    // After an error that ends the library's network thread, a new client is started.
    bool NeedsRebuild = false;
    std::chrono::steady_clock::time_point RebuildAt{};
    std::chrono::seconds RebuildDelay{1};
    std::chrono::seconds LastToldDelay{}; // the pause the log last named
    std::uint64_t ReportedDrops = 0;
    std::chrono::steady_clock::time_point NextDropReport{};
    std::chrono::steady_clock::time_point NextRefusalLog{};
    bool Stopping = false;
    bool LastAttempt = false; // Disconnect's own attempt: no pause follows it
    bool LibraryReady = false;

    std::thread Dispatcher;
};

} // namespace vexa::pubrelay
