// What one gateway's data costs the server per byte, by type code and by the shape of the
// data: plain data in each type's own framing against the shapes that make many small items
// (a flood of '$', '$'-dense text, type-31 bytes outside frames) or much unescaping
// (0xFD-dense stuffed data, 0xC0/0xC3-dense type-21 frames). One gateway sends as fast as
// the server takes it for a few seconds to one bound client; the server's CPU time (all its
// threads) over the bytes the gateway sent is the figure.
//
// With --fair it measures instead what a flooding gateway does to others: 100 pairs at one
// message a second (vexa_loadgen, rate mode) quiet, then again while one gateway floods '$'
// at full speed, for a few rounds; the p99 round trips side by side.
//
// The server is the VexaServer of this build in a temporary folder of its own, on loopback.
#include "bench/process_sample.h"
#include "tests/support/fake_client.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/loopback.h"
#include "tests/support/packet_builders.h"
#include "tests/support/server_process.h"
#include "tests/support/wrapped_streams.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vexa::bench {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
using Clock = std::chrono::steady_clock;

struct TGatewayKind {
    int Type;
    std::uint32_t Idd;
    TBytes Identification;
    std::size_t AnswerSize;
};

// serial written in hexadecimal digits that are all decimal ones: gateways that number
// themselves in decimal cannot carry the others.
std::uint32_t DecimalDigits(std::uint32_t serial) {
    std::uint32_t out = 0;
    for (int shift = 0; serial > 0 && shift < 24; shift += 4, serial /= 10) {
        out |= (serial % 10) << shift;
    }
    return out;
}

TGatewayKind KindOf(int type, std::uint32_t serial) {
    serial = DecimalDigits(serial);
    if (type >= 1 && type <= 4) {
        const std::uint32_t idd = 0x31000000 + serial;
        return {type, idd, PlainIdentOf(type, idd), 0};
    }
    if (type >= 11 && type <= 19) {
        const std::uint32_t idd = 0x32000000 + serial;
        return {type, idd, DollarIdentOf(type, idd), 0};
    }
    if (type == 21) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", (0x4000 + serial) & 0xFFFF);
        return {type, 0x30000u | (0x4000 + serial), BuildKind21Ident(hex), 20};
    }
    char imei[24];
    std::snprintf(imei, sizeof imei, "3569380%08X", 0x33000000 + serial);
    return {31, 0x33000000 + serial, BuildKind31Ident(imei), 24};
}

TBytes Repeat(std::string_view pattern, std::size_t size) {
    TBytes out;
    out.reserve(size);
    while (out.size() < size) {
        out.push_back(static_cast<std::uint8_t>(pattern[out.size() % pattern.size()]));
    }
    return out;
}

TBytes RepeatBytes(std::initializer_list<std::uint8_t> pattern, std::size_t size) {
    const std::vector<std::uint8_t> p(pattern);
    TBytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = p[i % p.size()];
    }
    return out;
}

constexpr std::size_t UnitData = 64 * 1024;

struct TCase {
    std::string Shape;
    TGatewayKind Kind;
    // One unit of what the gateway sends, repeated, and how many bytes of it reach the client.
    TBytes Unit;
    std::size_t UnitOut;
};

// The type's own framing around data, as a gateway packs it.
TCase Framed(const TGatewayKind& kind, std::string shape, const TBytes& data) {
    const std::size_t piece = kind.Type >= 11 && kind.Type <= 20 ? 1050 : 4000;
    return {std::move(shape), kind, GatewayFramedStream(kind.Type, kind.Idd, data, piece),
            data.size()};
}

// Bytes sent as they are, outside any framing, every one of them data.
TCase Raw(const TGatewayKind& kind, std::string shape, TBytes data) {
    const std::size_t size = data.size();
    return {std::move(shape), kind, std::move(data), size};
}

struct TFigure {
    double SentMB = 0;
    double SecondsTaken = 0;
    double NsPerByte = 0;
    bool Whole = false;
};

// Reads everything that reaches the client, counting, until told to stop.
class TCountingReader {
  public:
    explicit TCountingReader(int fd) : Worker([this, fd] { Run(fd); }) {}
    ~TCountingReader() {
        Stop = true;
        Worker.join();
    }
    std::size_t Got() const { return Count.load(); }
    // Waits until `want` bytes came, or nothing came for a few seconds.
    std::size_t WaitFor(std::size_t want) const {
        std::size_t last = Got();
        auto lastChange = Clock::now();
        while (Got() < want && Clock::now() - lastChange < 5s) {
            std::this_thread::sleep_for(5ms);
            if (const std::size_t now = Got(); now != last) {
                last = now;
                lastChange = Clock::now();
            }
        }
        return Got();
    }

  private:
    void Run(int fd) {
        std::vector<std::uint8_t> buffer(1 << 16);
        while (!Stop.load()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                return;
            }
            Count.fetch_add(static_cast<std::size_t>(n));
        }
    }

    std::atomic<bool> Stop{false};
    std::atomic<std::size_t> Count{0};
    std::thread Worker;
};

TFigure Measure(TServerProcess& server, const TCase& c, double seconds) {
    TFigure figure;
    const TGatewayKind& kind = c.Kind;
    TFakeGateway gateway(server.GatewayPort(), kind.Identification);
    if (!gateway.Valid()) {
        std::fprintf(stderr, "type %d: the gateway did not connect\n", kind.Type);
        return figure;
    }
    if (kind.AnswerSize > 0) {
        gateway.Read(kind.AnswerSize, 5s);
    }
    TFakeClient client = BindWhenRegistered(server.ClientPort(), kind.Idd);
    if (!client.Valid()) {
        std::fprintf(stderr, "type %d: no client could bind to %08X\n%s\n", kind.Type, kind.Idd,
                     server.Log().c_str());
        return figure;
    }
    // Units go out until the time is up; the count tells the client what to wait for. The
    // last bytes of a '$' flood may wait for what follows, so a little less counts as whole.
    std::atomic<std::size_t> units{0};
    std::atomic<bool> sendFailed{false};
    TCountingReader reader(client.Fd());
    const TProcessSample before = SampleProcess(server.ProcessId());
    const auto start = Clock::now();
    std::thread sender([&] {
        const auto end = start + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            if (!SendAll(gateway.Fd(), c.Unit)) {
                sendFailed = true;
                return;
            }
            units.fetch_add(1);
        }
    });
    sender.join();
    const std::size_t want = units.load() * c.UnitOut;
    const std::size_t got = reader.WaitFor(want > 16 ? want - 16 : 0);
    const double taken = std::chrono::duration<double>(Clock::now() - start).count();
    const TProcessSample after = SampleProcess(server.ProcessId());
    const double sent = static_cast<double>(units.load() * c.Unit.size());
    figure.SentMB = sent / 1e6;
    figure.SecondsTaken = taken;
    figure.NsPerByte = sent > 0 ? (after.CpuSeconds - before.CpuSeconds) * 1e9 / sent : 0;
    figure.Whole = !sendFailed.load() && got + 16 >= want;
    return figure;
}

std::vector<TCase> Cases() {
    const TBytes letters = Repeat("meter reading 0123456789 ABCDEF; ", UnitData);
    std::vector<TCase> cases;
    std::uint32_t serial = 0;
    const auto kind = [&](int code) { return KindOf(code, ++serial); };
    for (const int code : {1, 2, 3, 4}) {
        cases.push_back(Framed(kind(code), "plain", letters));
        cases.push_back(Framed(kind(code), "0xFD-dense",
                               RepeatBytes({0xFD, 'a', 0xFE, 'b', 0xFD, 0xFD}, UnitData)));
    }
    for (const int code : {11, 12, 13, 14, 15, 17, 18, 19}) {
        cases.push_back(Framed(kind(code), "plain", letters));
        cases.push_back(Raw(kind(code), "letters outside packets", letters));
        cases.push_back(Raw(kind(code), "'$' flood", Repeat("$", UnitData)));
        cases.push_back(Raw(kind(code), "'$' every third byte", Repeat("ab$", UnitData)));
    }
    cases.push_back(Framed(kind(21), "plain", letters));
    cases.push_back(
        Framed(kind(21), "0xC0/0xC3-dense", RepeatBytes({0xC0, 'a', 0xC3, 0xC1, 'b'}, UnitData)));
    cases.push_back(Framed(kind(31), "plain", letters));
    cases.push_back(Raw(kind(31), "bytes outside frames", Repeat("abcdefgh", UnitData)));
    return cases;
}

TServerOptions BenchOptions() {
    TServerOptions options;
    options.ExtraSettings = "ClientTimeOut=600\n";
    return options;
}

bool Started(TServerProcess& server) {
    if (server.Start() && server.WaitForRouting(60s)) {
        return true;
    }
    std::fprintf(stderr, "the server did not start:\n%s\n", server.Log().c_str());
    return false;
}

int RunCosts(double seconds, const std::string& only) {
    TServerProcess server(BenchOptions());
    if (!Started(server)) {
        return 1;
    }
    std::printf("| type | data | sent MB | MB/s | server CPU ns per byte | vs plain |\n");
    std::printf("|---|---|---|---|---|---|\n");
    double plain = 0;
    for (const TCase& c : Cases()) {
        if (!only.empty() &&
            (std::to_string(c.Kind.Type) + " " + c.Shape).find(only) == std::string::npos) {
            continue;
        }
        const TFigure f = Measure(server, c, seconds);
        if (c.Shape == "plain") {
            plain = f.NsPerByte;
        }
        std::printf("| %d | %s | %.0f | %.0f | %.2f | %s%s |\n", c.Kind.Type, c.Shape.c_str(),
                    f.SentMB, f.SecondsTaken > 0 ? f.SentMB / f.SecondsTaken : 0, f.NsPerByte,
                    plain > 0 ? std::to_string(f.NsPerByte / plain).substr(0, 4).c_str() : "-",
                    f.Whole ? "" : " (NOT WHOLE)");
        if (!f.Whole) {
            std::fprintf(stderr, "%s\n", server.Log().c_str());
        }
        std::fflush(stdout);
    }
    server.Stop(30s);
    return 0;
}

// The p99 round trip of vexa_loadgen's key=value line, or a negative number.
double LoadgenP99(const std::string& output) {
    const auto at = output.find("rtt_p99_us=");
    return at == std::string::npos ? -1 : std::atof(output.c_str() + at + 11);
}

std::string RunLoadgen(const TServerProcess& server, int pairs, double seconds,
                       std::uint32_t numberBase) {
    const std::string command = std::string(VEXA_LOADGEN_BINARY) + " --mode rate --pairs " +
                                std::to_string(pairs) + " --duration " + std::to_string(seconds) +
                                " --gateway-port " + std::to_string(server.GatewayPort()) +
                                " --client-port " + std::to_string(server.ClientPort()) +
                                " --number-base " + std::to_string(numberBase) + " 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, pipe)) {
            output += line;
        }
        ::pclose(pipe);
    }
    return output;
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    return values[(values.size() - 1) / 2];
}

// Rounds alternate a quiet run and a run while the flood is on, so that whatever else the
// machine does weighs on both alike; the medians of the rounds are compared. A p99 of 100
// pairs at one message a second rests on few samples, so one round alone says little.
int RunFairness(double seconds, int rounds) {
    TServerProcess server(BenchOptions());
    if (!Started(server)) {
        return 1;
    }
    constexpr int Pairs = 100;

    // One type-11 gateway floods '$' to a client that reads everything, while a round's
    // second run lasts; between those runs it stays connected and sends nothing.
    const TGatewayKind kind = KindOf(11, 77);
    TFakeGateway gateway(server.GatewayPort(), kind.Identification);
    TFakeClient client = BindWhenRegistered(server.ClientPort(), kind.Idd);
    if (!gateway.Valid() || !client.Valid()) {
        std::fprintf(stderr, "the flooding pair did not connect\n");
        return 1;
    }
    std::atomic<bool> stop{false};
    std::atomic<bool> flooding{false};
    std::atomic<std::size_t> flooded{0};
    // The flooding gateway and its client stand for peers on other machines: on a machine of
    // two cores they would otherwise take the CPU the server and the measuring pairs need,
    // and the figure would show the machine rather than the server.
    std::thread flood([&] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
        const TBytes unit = Repeat("$", UnitData);
        while (!stop.load()) {
            if (!flooding.load()) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            if (!SendAll(gateway.Fd(), unit)) {
                break;
            }
            flooded.fetch_add(unit.size());
        }
    });
    std::thread reader([&] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
        std::vector<std::uint8_t> buffer(1 << 16);
        while (!stop.load()) {
            pollfd p{client.Fd(), POLLIN, 0};
            if (::poll(&p, 1, 200) > 0 &&
                ::recv(client.Fd(), buffer.data(), buffer.size(), 0) <= 0) {
                break;
            }
        }
    });
    std::vector<double> quiet;
    std::vector<double> busy;
    double floodCpu = 0;
    double floodSeconds = 0;
    std::uint32_t numberBase = 10000000;
    std::printf("| round | quiet p99 us | flooding p99 us | ratio | server CPU while flooding |\n");
    std::printf("|---|---|---|---|---|\n");
    bool failed = false;
    for (int round = 1; round <= rounds && !failed; ++round) {
        const std::string quietRun = RunLoadgen(server, Pairs, seconds, numberBase);
        numberBase += 1000;
        // What the quiet run's last messages left behind drains before the flood starts.
        std::this_thread::sleep_for(200ms);
        flooding = true;
        const TProcessSample before = SampleProcess(server.ProcessId());
        const auto start = std::chrono::steady_clock::now();
        const std::string busyRun = RunLoadgen(server, Pairs, seconds, numberBase);
        const TProcessSample after = SampleProcess(server.ProcessId());
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        flooding = false;
        numberBase += 1000;
        // The server works off the flood's queued bytes before the next quiet run.
        std::this_thread::sleep_for(500ms);
        const double q = LoadgenP99(quietRun);
        const double b = LoadgenP99(busyRun);
        if (q < 0 || b < 0) {
            std::fprintf(stderr, "vexa_loadgen gave no figure:\n%s\n%s\n", quietRun.c_str(),
                         busyRun.c_str());
            failed = true;
            break;
        }
        quiet.push_back(q);
        busy.push_back(b);
        floodCpu += after.CpuSeconds - before.CpuSeconds;
        floodSeconds += took;
        std::printf("| %d | %.1f | %.1f | %.2f | %.0f %% |\n", round, q, b, b / q,
                    100 * (after.CpuSeconds - before.CpuSeconds) / took);
        std::fflush(stdout);
    }
    stop = true;
    ::shutdown(gateway.Fd(), SHUT_RDWR);
    ::shutdown(client.Fd(), SHUT_RDWR);
    flood.join();
    reader.join();
    if (failed || quiet.empty()) {
        return 1;
    }
    const double q = Median(quiet);
    const double b = Median(busy);
    std::printf("| median | %.1f | %.1f | %.2f | %.0f %% |\n", q, b, b / q,
                floodSeconds > 0 ? 100 * floodCpu / floodSeconds : 0);
    std::printf("\n%.0f MB flooded in all\n", static_cast<double>(flooded.load()) / 1e6);
    server.Stop(30s);
    return 0;
}

} // namespace
} // namespace vexa::bench

int main(int argc, char** argv) {
    bool fair = false;
    double seconds = 2;
    int rounds = 3;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fair") == 0) {
            fair = true;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else {
            std::fprintf(
                stderr,
                "usage: vexa_pattern_cost [--fair [--rounds N]] [--seconds S] [--only TEXT]\n");
            return 2;
        }
    }
    if (seconds <= 0 || seconds > 600) {
        std::fprintf(stderr, "--seconds must be above 0 and at most 600\n");
        return 2;
    }
    if (rounds < 1 || rounds > 50) {
        std::fprintf(stderr, "--rounds must be 1 to 50\n");
        return 2;
    }
    return fair ? vexa::bench::RunFairness(seconds, rounds) : vexa::bench::RunCosts(seconds, only);
}
