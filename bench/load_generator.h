// One load-generator run: set up every pair, carry traffic for a warm-up and a measured
// window, and return what was measured. Single-threaded around one epoll set; it never
// waits without a deadline and ends at a hard limit derived from the options.
#pragma once

#include "bench/latency_histogram.h"
#include "bench/loadgen_options.h"
#include "bench/process_sample.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vexa::bench {

struct TLoadResult {
    int Pairs = 0;
    int Bound = 0;         // connected, and bound when relaying
    int Ready = 0;         // carried their first message both ways
    double ConnectMs = -1; // until every pair was bound (-1: not all were)
    double ReadyMs = -1;   // until every pair had carried its first message
    double WindowSec = 0;
    std::uint64_t Messages = 0; // round trips sent and completed inside the window
    std::uint64_t Skipped = 0;  // rate mode: due while too many were still in flight
    // Sent in the window, not back by the end of the drain (bulk: bytes out at the limit).
    std::uint64_t Lost = 0;
    std::uint64_t Corrupt = 0; // messages that came back with other bytes (bulk: bytes)
    std::uint64_t Dropped = 0; // pairs whose connection the far side closed after set-up
    std::uint64_t ConnectErrors = 0;
    std::uint64_t BindRefusals = 0;
    std::uint64_t BulkBytesBack = 0; // bulk: every pair's bytes that came back, checked
    std::unique_ptr<TLatencyHistogram> RoundTrip = std::make_unique<TLatencyHistogram>();
    TProcessSample WatchedStart, WatchedEnd;
    double OwnCpuSec = 0;
    std::string Error; // set when the run could not start at all
};

TLoadResult RunLoad(const TLoadOptions& options);

} // namespace vexa::bench
