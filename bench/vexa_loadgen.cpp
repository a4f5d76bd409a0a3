// vexa_loadgen: drives a relay (gateway + client pairs) or an echo port (clients only) and
// prints what it measured as a human summary and one "result key=value ..." line. It only
// measures: it never decides whether a figure is good enough.
#include "bench/load_generator.h"
#include "bench/loadgen_options.h"
#include "platform/socket.h"

#include <cstdio>
#include <string>
#include <vector>

namespace vexa::bench {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC marks sanitizer builds with __SANITIZE_*__ macros and Clang through __has_feature. Either
// way the build is labelled sanitized.
#define VEXA_BENCH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEXA_BENCH_SANITIZED 1
#endif
#endif

// Figures from a sanitized or unoptimised build say little; the result line says which it was.
#if defined(VEXA_BENCH_SANITIZED)
constexpr const char* BuildKind = "sanitized";
#elif defined(NDEBUG)
constexpr const char* BuildKind = "release";
#else
constexpr const char* BuildKind = "debug";
#endif

// A mode value outside the four cases reads as "?".
const char* ModeName(TMode mode) {
    switch (mode) {
    case TMode::Closed:
        return "closed";
    case TMode::Rate:
        return "rate";
    case TMode::Idle:
        return "idle";
    case TMode::Bulk:
        return "bulk";
    }
    return "?";
}

// Keeps the result line splittable on spaces and '='.
std::string Token(std::string text) {
    // For example, "run 2=fast" becomes "run_2_fast". An empty label becomes "-", so the label key
    // never has an empty value.
    for (char& c : text) {
        if (c == ' ' || c == '=' || c == '\t' || c == '\n') {
            c = '_';
        }
    }
    return text.empty() ? "-" : text;
}

double Us(std::uint64_t nanoseconds) {
    return static_cast<double>(nanoseconds) / 1000.0;
}

// Prints the human summary and then the single result line from the same figures. RoundTrip must
// point to a histogram, because the result line reads it in every mode, idle and bulk included.
void Report(const TLoadOptions& o, const TLoadResult& r) {
    const TLatencyHistogram& rtt = *r.RoundTrip;
    // Rates are 0 when there is no window. For example, 50000 round trips over 2.5 s give 20000
    // per second.
    const double perSecond = r.WindowSec > 0 ? static_cast<double>(r.Messages) / r.WindowSec : 0;
    const bool watched = r.WatchedStart.Valid && r.WatchedEnd.Valid && r.WindowSec > 0;
    // Counts percent of one core, so it can pass 100 when the server runs several threads. For
    // example, 1.2 s of CPU in a 2 s window gives 60. It is -1 when either sample is invalid.
    const double serverCpu =
        watched ? 100.0 * (r.WatchedEnd.CpuSeconds - r.WatchedStart.CpuSeconds) / r.WindowSec : -1;
    const double ownCpu = r.WindowSec > 0 ? 100.0 * r.OwnCpuSec / r.WindowSec : -1;
    const char* target = o.Target == TTarget::Relay ? "relay" : "direct";
    const bool bulk = o.Mode == TMode::Bulk;
    // MB = 10^6 bytes, each way: every pair sent and got back this much in the time.
    const double bulkMbPerSecond =
        bulk && r.WindowSec > 0 ? static_cast<double>(r.BulkBytesBack) / 1e6 / r.WindowSec : 0;

    std::printf("vexa_loadgen %s, target %s, %d pairs, %d-byte messages (%s build)\n",
                ModeName(o.Mode), target, o.Pairs, o.MessageSize, BuildKind);
    std::printf("  set-up: %d bound, %d ready of %d; all bound in %.1f ms, all ready in %.1f ms; "
                "%llu connect errors, %llu bind refusals\n",
                r.Bound, r.Ready, r.Pairs, r.ConnectMs, r.ReadyMs,
                static_cast<unsigned long long>(r.ConnectErrors),
                static_cast<unsigned long long>(r.BindRefusals));
    // Bulk mode reports throughput. Closed and rate modes report round trips and percentiles, and
    // idle mode only the window.
    if (bulk) {
        std::printf("  bulk: %llu bytes each way per pair, %llu back in %.1f ms, %.1f MB/s each "
                    "way\n",
                    static_cast<unsigned long long>(o.BulkBytes),
                    static_cast<unsigned long long>(r.BulkBytesBack), r.WindowSec * 1000,
                    bulkMbPerSecond);
    } else if (o.Mode != TMode::Idle) {
        std::printf("  window %.2f s: %llu round trips, %.0f per second\n", r.WindowSec,
                    static_cast<unsigned long long>(r.Messages), perSecond);
        std::printf("  round trip us: p50 %.1f  p90 %.1f  p99 %.1f  max %.1f  (min %.1f)\n",
                    Us(rtt.Percentile(0.50)), Us(rtt.Percentile(0.90)), Us(rtt.Percentile(0.99)),
                    Us(rtt.Max()), Us(rtt.Min()));
    } else {
        std::printf("  idle window %.2f s\n", r.WindowSec);
    }
    std::printf("  skipped %llu, lost %llu, corrupt %llu, dropped %llu\n",
                static_cast<unsigned long long>(r.Skipped), static_cast<unsigned long long>(r.Lost),
                static_cast<unsigned long long>(r.Corrupt),
                static_cast<unsigned long long>(r.Dropped));
    if (watched) {
        std::printf("  pid %d over the window: CPU %.1f %%, RSS %llu kB (peak %llu kB)\n",
                    o.WatchPid, serverCpu, static_cast<unsigned long long>(r.WatchedEnd.RssKb),
                    static_cast<unsigned long long>(r.WatchedEnd.HwmKb));
    }
    std::printf("  load generator CPU over the window: %.1f %%\n", ownCpu);
    if (!r.Error.empty()) {
        std::printf("  error: %s\n", r.Error.c_str());
    }

    // Complete means no error and every pair ready. Lost, corrupt and dropped messages count only
    // toward the exit code in main.
    const bool complete = r.Error.empty() && r.Ready == r.Pairs;
    // Keys come in a fixed order. The RSS fields print -1 when the server was not watched, and the
    // round-trip fields print in every mode.
    std::printf("result label=%s target=%s mode=%s pairs=%d size=%d build=%s complete=%d "
                "bound=%d ready=%d connect_ms=%.1f ready_ms=%.1f window_s=%.3f msgs=%llu "
                "msg_per_s=%.1f rtt_p50_us=%.1f rtt_p90_us=%.1f rtt_p99_us=%.1f "
                "rtt_max_us=%.1f rtt_min_us=%.1f skipped=%llu lost=%llu corrupt=%llu "
                "dropped=%llu connect_errors=%llu bind_refusals=%llu watch_pid=%d "
                "server_cpu_pct=%.2f server_rss_kb=%lld server_hwm_kb=%lld "
                "loadgen_cpu_pct=%.2f",
                Token(o.Label).c_str(), target, ModeName(o.Mode), o.Pairs, o.MessageSize, BuildKind,
                complete ? 1 : 0, r.Bound, r.Ready, r.ConnectMs, r.ReadyMs, r.WindowSec,
                static_cast<unsigned long long>(r.Messages), perSecond, Us(rtt.Percentile(0.50)),
                Us(rtt.Percentile(0.90)), Us(rtt.Percentile(0.99)), Us(rtt.Max()), Us(rtt.Min()),
                static_cast<unsigned long long>(r.Skipped), static_cast<unsigned long long>(r.Lost),
                static_cast<unsigned long long>(r.Corrupt),
                static_cast<unsigned long long>(r.Dropped),
                static_cast<unsigned long long>(r.ConnectErrors),
                static_cast<unsigned long long>(r.BindRefusals), o.WatchPid, serverCpu,
                watched ? static_cast<long long>(r.WatchedEnd.RssKb) : -1LL,
                watched ? static_cast<long long>(r.WatchedEnd.HwmKb) : -1LL, ownCpu);
    // Bulk keys are appended only in bulk mode, so readers of the line must pick keys by name, not
    // by position.
    if (bulk) {
        std::printf(" bulk_bytes=%llu bulk_back=%llu bulk_ms=%.1f bulk_mb_per_s=%.1f",
                    static_cast<unsigned long long>(o.BulkBytes),
                    static_cast<unsigned long long>(r.BulkBytesBack), r.WindowSec * 1000,
                    bulkMbPerSecond);
    }
    std::printf("\n");
    // The flush makes the line reach a pipe before the process exits.
    std::fflush(stdout);
}

} // namespace
} // namespace vexa::bench

int main(int argc, char** argv) {
    using namespace vexa::bench;
    std::vector<std::string> args(argv + 1, argv + argc);
    TLoadOptions options;
    std::string error;
    // A failure with an empty error is a help request: the usage goes to stdout and the exit code
    // is 0. Otherwise the error and the usage go to stderr and the exit code is 1.
    if (!ParseLoadOptions(args, options, error)) {
        if (!error.empty()) {
            std::fprintf(stderr, "vexa_loadgen: %s\n", error.c_str());
        }
        std::fputs(LoadUsage(), error.empty() ? stdout : stderr);
        return error.empty() ? 0 : 1;
    }
    const std::size_t limit = vexa::PrepareProcessForSockets();
    // A relay pair uses two connections, gateway and client, while a direct pair uses one; 16
    // descriptors are kept spare. For example, 1000 relay pairs need 2016.
    const std::size_t needed =
        static_cast<std::size_t>(options.Pairs) * (options.Target == TTarget::Relay ? 2 : 1) + 16;
    if (limit < needed) {
        std::fprintf(stderr, "vexa_loadgen: %zu descriptors needed, the limit is %zu\n", needed,
                     limit);
        return 1;
    }
    const TLoadResult result = RunLoad(options);
    Report(options, result);
    if (result.Ready == 0) {
        return 1; // nothing was measured
    }
    // Exit code 2 marks a run that measured something but left pairs unready, hit an error, or
    // lost, dropped or corrupted messages; 0 means none of these happened.
    const bool clean = result.Error.empty() && result.Ready == result.Pairs &&
                       result.Corrupt == 0 && result.Dropped == 0 && result.Lost == 0;
    return clean ? 0 : 2;
}
