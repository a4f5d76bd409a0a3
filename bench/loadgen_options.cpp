// Argument parsing for vexa_loadgen with std::from_chars and explicit ranges; nothing here
// may accept a value that would make the generator exceed its descriptor or port budget.
#include "bench/loadgen_options.h"

#include "platform/text_format.h"

#include <charconv>

namespace vexa::bench {
namespace {

// Turns the vexa_loadgen argument list into a TLoadOptions, stopping at the first bad option with
// a message. ParseLoadOptions reads the arguments as name/value pairs and writes each value
// straight into the options it was given. Numeric values go through ParseInRange, which uses
// ParseNumber to read the whole string and then checks inclusive bounds. After the loop come
// checks that involve more than one field, then defaults that depend on the mode. LoadUsage
// returns fixed help text for the caller to print when parsing fails.
template <typename T>
bool ParseNumber(const std::string& text, T& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The value is accepted only if every character was consumed, so "10x", " 10" and "+10" fail.
    // A number that does not fit in T makes from_chars report result_out_of_range, which also
    // fails.
    return ec == std::errc{} && ptr == end && !text.empty();
}

template <typename T>
bool ParseInRange(const std::string& name, const std::string& text, T low, T high, T& value,
                  std::string& error) {
    // The value is parsed into a local, so the destination keeps its default when the text is bad
    // or out of range.
    T parsed{};
    // Both bounds are inclusive: with --size 1..8000, "8000" is accepted and "8001" is rejected.
    if (!ParseNumber(text, parsed) || parsed < low || parsed > high) {
        error = "bad value for " + name + ": '" + text + "'";
        return false;
    }
    value = parsed;
    return true;
}

} // namespace

const char* LoadUsage() {
    return "usage: vexa_loadgen --client-port P [options]\n"
           "  --mode closed|rate|idle|bulk  closed loop, one message per period each, idle,\n"
           "                              or --bytes each way as fast as possible\n"
           "  --target relay|direct       relay: gateways + bound clients; direct: clients to "
           "an echo port\n"
           "  --host A                    server address (127.0.0.1)\n"
           "  --gateway-port P            gateway port of the relay (relay only)\n"
           "  --client-port P             client port of the relay, or the echo/proxy port\n"
           "  --pairs N                   gateway+client pairs, or clients when direct (1)\n"
           "  --duration S                measured window, seconds (10); bulk: time limit (120)\n"
           "  --warmup S                  traffic before the window, seconds (1; 0 for idle)\n"
           "  --connect-timeout S         limit for setting up all pairs (120)\n"
           "  --size B                    message size, 1..8000 bytes (64)\n"
           "  --period-ms T               rate mode: period of each client (1000)\n"
           "  --bytes N                   bulk mode: bytes each way per pair (1073741824)\n"
           "  --sources K                 source addresses 127.0.0.2.. used (8)\n"
           "  --connect-window W          pairs set up at once (512)\n"
           "  --number-base D             first gateway number as decimal digits (10000000)\n"
           "  --watch-pid PID             report CPU and memory of PID over the window\n"
           "  --gateways apart|inprocess  relay: gateways in a process of their own (apart)\n"
           "  --label TEXT                copied into the result line\n"
           "  --client-tls on|off         relay: clients speak TLS to the client port (off)\n";
}

// Fields that no argument names keep whatever the caller put in o.
bool ParseLoadOptions(const std::vector<std::string>& args, TLoadOptions& o, std::string& error) {
    bool warmupGiven = false;
    bool durationGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        // Help is checked before a value is taken, so a lone "--help" works. The empty error tells
        // the caller to print usage without a message.
        if (name == "--help" || name == "-h") {
            error.clear();
            return false;
        }
        // Every other option takes the next argument as its value, even one that starts with "--".
        // For example, "--host --pairs" sets Host to "--pairs".
        if (i + 1 >= args.size()) {
            error = "missing value for " + name;
            return false;
        }
        const std::string& value = args[++i];
        bool ok = true;
        if (name == "--mode") {
            if (value == "closed") {
                o.Mode = TMode::Closed;
            } else if (value == "rate") {
                o.Mode = TMode::Rate;
            } else if (value == "idle") {
                o.Mode = TMode::Idle;
            } else if (value == "bulk") {
                o.Mode = TMode::Bulk;
            } else {
                error = "unknown mode '" + value + "'";
                ok = false;
            }
        } else if (name == "--target") {
            if (value == "relay") {
                o.Target = TTarget::Relay;
            } else if (value == "direct") {
                o.Target = TTarget::Direct;
            } else {
                error = "unknown target '" + value + "'";
                ok = false;
            }
        } else if (name == "--host") {
            o.Host = value;
        } else if (name == "--gateway-port") {
            ok = ParseInRange(name, value, 1, 65535, o.GatewayPort, error);
        } else if (name == "--client-port") {
            ok = ParseInRange(name, value, 1, 65535, o.ClientPort, error);
        } else if (name == "--pairs") {
            // Two descriptors per pair in one process with a 20000 limit.
            ok = ParseInRange(name, value, 1, 9990, o.Pairs, error);
        } else if (name == "--duration") {
            ok = ParseInRange(name, value, 0.0, 3600.0, o.DurationSec, error);
            durationGiven = true;
        } else if (name == "--warmup") {
            ok = ParseInRange(name, value, 0.0, 600.0, o.WarmupSec, error);
            warmupGiven = true;
        } else if (name == "--connect-timeout") {
            ok = ParseInRange(name, value, 0.1, 3600.0, o.ConnectTimeoutSec, error);
        } else if (name == "--size") {
            ok = ParseInRange(name, value, 1, 8000, o.MessageSize, error);
        } else if (name == "--period-ms") {
            ok = ParseInRange(name, value, 1, 600000, o.RatePeriodMs, error);
        } else if (name == "--bytes") {
            // 1 TiB at most: far beyond any time limit, and no overflow in the offsets.
            ok = ParseInRange<std::uint64_t>(name, value, 1, 1ull << 40, o.BulkBytes, error);
        } else if (name == "--sources") {
            ok = ParseInRange(name, value, 1, 250, o.Sources, error);
        } else if (name == "--connect-window") {
            ok = ParseInRange(name, value, 1, 4096, o.ConnectWindow, error);
        } else if (name == "--number-base") {
            // T is named here because the int literals 1 and 99999999 would otherwise clash with
            // the uint32_t field during deduction.
            ok = ParseInRange<std::uint32_t>(name, value, 1, 99999999, o.NumberBase, error);
        } else if (name == "--watch-pid") {
            ok = ParseInRange(name, value, 1, 1 << 30, o.WatchPid, error);
        } else if (name == "--label") {
            o.Label = value;
        } else if (name == "--client-tls") {
            // ClientTls is written before the value is checked, but a bad value still ends parsing
            // through ok.
            ok = value == "on" || value == "off";
            o.ClientTls = value == "on";
            if (!ok) {
                error = "bad value for --client-tls: '" + value + "'";
            }
        } else if (name == "--gateways") {
            ok = value == "apart" || value == "inprocess";
            o.GatewaysApart = value == "apart";
            if (!ok) {
                error = "bad value for --gateways: '" + value + "'";
            }
        } else {
            error = "unknown option " + name;
            ok = false;
        }
        // Fields set by earlier arguments stay written in o when a later one fails.
        if (!ok) {
            return false;
        }
    }
    // The parser only accepts ports from 1 to 65535, so a ClientPort of 0 means --client-port was
    // never given.
    if (o.ClientPort == 0) {
        error = "--client-port is required";
        return false;
    }
    if (o.Target == TTarget::Relay && o.GatewayPort == 0) {
        error = "--gateway-port is required with --target relay";
        return false;
    }
    // The last gateway number is NumberBase + Pairs - 1, computed in 64 bits so it cannot
    // overflow. For example, base 99999000 with 9990 pairs reaches 100008989 and is rejected.
    if (o.Target == TTarget::Relay &&
        static_cast<std::uint64_t>(o.NumberBase) + static_cast<std::uint64_t>(o.Pairs) - 1 >
            99999999) {
        error = StrFormat("--number-base %u + %d pairs passes 99999999", o.NumberBase, o.Pairs);
        return false;
    }
    // The last source address is 127.0.0.<FirstSource + Sources - 1>. With the default FirstSource
    // of 2 and at most 250 sources, it ends at .251.
    if (o.FirstSource + o.Sources - 1 > 254) {
        error = "too many source addresses";
        return false;
    }
    // These defaults run after the loop, so an explicit --warmup or --duration wins wherever it
    // appears on the command line.
    if ((o.Mode == TMode::Idle || o.Mode == TMode::Bulk) && !warmupGiven) {
        o.WarmupSec = 0;
    }
    // In bulk mode DurationSec is a time limit rather than a measured window, so it gets the
    // longer default of 120 seconds.
    if (o.Mode == TMode::Bulk && !durationGiven) {
        o.DurationSec = 120;
    }
    return true;
}

} // namespace vexa::bench
