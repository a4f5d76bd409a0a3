// Command line of vexa_loadgen: what to load, how hard and for how long. Parsing never
// aborts: a bad or missing value is reported as text and the program exits with usage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::bench {

enum class TMode { Closed, Rate, Idle, Bulk };
// Relay: gateways on the gateway port, clients bound to them on the client port.
// Direct: clients only, straight to an echo port (vexa_echo, or a proxy in front of it).
enum class TTarget { Relay, Direct };
// Relay: which endpoints this generator holds. Gateways run in a process of their own by
// default, as the echo behind a proxy does, so that echoing does not share the clients'
// event loop and each process stays under its descriptor limit.
enum class TSide { Both, Clients, Gateways };

struct TLoadOptions {
    TMode Mode = TMode::Closed;
    TTarget Target = TTarget::Relay;
    std::string Host = "127.0.0.1";
    int GatewayPort = 0;
    int ClientPort = 0;
    int Pairs = 1;
    double DurationSec = 10;
    double WarmupSec = 1;
    double ConnectTimeoutSec = 120;
    double DrainSec = 3;
    int MessageSize = 64;
    int RatePeriodMs = 1000;
    // Bulk mode: bytes each pair sends, and expects back, as fast as the sockets take them.
    std::uint64_t BulkBytes = 1ull << 30;
    // Connections are spread over 127.0.0.<FirstSource> .. <FirstSource + Sources - 1>.
    int Sources = 8;
    int FirstSource = 2;
    // Pairs being set up at once, so that a slow acceptor never sees more than its backlog.
    int ConnectWindow = 512;
    // A client refused because the server has not registered its gateway yet asks again
    // soon; a failed connection waits longer, so a refusing server is not hammered.
    int BindDelayMs = 5;
    int BindRetryMs = 20;
    int RetryDelayMs = 100;
    int MaxAttempts = 200;
    // Pair i uses gateway number "NumberBase + i" read as hexadecimal digits, so the number
    // shown for it has decimal digits only.
    std::uint32_t NumberBase = 10000000;
    int WatchPid = 0;
    std::string Label;
    bool GatewaysApart = true;
    // Clients speak TLS to the client port (the server's TLS port); the certificate is not
    // checked. Gateways stay plain.
    bool ClientTls = false;
    // Set by the run itself for its two processes.
    TSide Side = TSide::Both;
    int StopFd = -1; // gateway process: readable (closed) when the clients are done
};

// Fills options from argv; false with a message in error (empty for --help).
bool ParseLoadOptions(const std::vector<std::string>& args, TLoadOptions& options,
                      std::string& error);
const char* LoadUsage();

} // namespace vexa::bench
