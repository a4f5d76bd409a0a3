// The load generator's event loop: gateways that identify themselves and echo what they get,
// clients that bind to them, then send numbered 64-byte messages and time their return, or
// (bulk) stream a long run of bytes and time until the last of them is back.
// Must never block, never wait past a deadline, and never trust what comes back: every echo
// is compared byte for byte with what was sent, and unexpected bytes are counted, not used.
#include "bench/load_generator.h"

#include "bench/relay_messages.h"
#include "platform/socket.h"
#include "platform/text_format.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <queue>
#include <span>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace vexa::bench {
namespace {

using TNs = std::int64_t;
constexpr TNs NsPerMs = 1000000;
constexpr TNs NsPerSecond = 1000000000;

// Messages one client may have in flight; a rate-mode client due while this many are still
// out skips that message (and it is counted) rather than queueing without bound.
constexpr int Ring = 16;
constexpr int MaxEvents = 1024;
constexpr int ReadsPerEvent = 16;
constexpr std::size_t ReadChunk = 65536;
constexpr int TimersPerTurn = 4096;
constexpr TNs LongestWait = 100 * NsPerMs;
// The gateway process outlives the clients' run by this much at most.
constexpr TNs GatewayGrace = 30 * NsPerSecond;
constexpr std::uint64_t StopTag = ~0ull;
constexpr TNs ProgressEvery = 5 * NsPerSecond;
// Bulk: the most handed to one send call, and the read size, so that a gigabyte costs a few
// thousand system calls rather than a few hundred thousand.
constexpr std::size_t BulkChunk = 256 * 1024;
constexpr int BulkSendsPerTurn = 16;
// The bulk stream repeats after this many bytes (see BulkByte); each pair starts at its own
// offset in it, so bytes crossed between pairs do not compare equal.
constexpr std::uint64_t BulkPeriod = 251 * 251;
constexpr std::uint64_t BulkPairOffset = 4099;
// A gateway stops reading while this much of its echo is still unsent and reads again once
// all of it is out: a client that sends faster than the return path takes would otherwise
// grow the echo's buffer without limit.
constexpr std::size_t EchoPendingLimit = 1024 * 1024;

TNs NowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<TNs>(ts.tv_sec) * NsPerSecond + ts.tv_nsec;
}

TNs SecondsToNs(double seconds) {
    return static_cast<TNs>(seconds * static_cast<double>(NsPerSecond));
}

// "12345678" -> 0x12345678: the number whose hexadecimal form shows these decimal digits.
std::uint32_t DigitsAsHex(std::uint32_t decimal) {
    std::uint32_t result = 0;
    for (int shift = 0; shift < 32 && decimal != 0; shift += 4) {
        result |= (decimal % 10) << shift;
        decimal /= 10;
    }
    return result;
}

// Byte k of message seq of a pair. Values stay below 251, so the relay's byte stuffing of
// 0xFD and 0xFE never applies and the echo can return exactly what it received.
std::uint8_t PatternByte(std::uint64_t seq, std::uint32_t k, std::uint32_t pair) {
    return static_cast<std::uint8_t>((seq * 7 + k + pair) % 251);
}

// Byte i of the bulk stream. Below 251 for the same reason as PatternByte; the i / 251 term
// keeps a stream shifted by a multiple of 251 bytes (a lost or doubled block) from matching.
// A shift by a whole period still matches, and shows as bytes missing at the end instead.
std::uint8_t BulkByte(std::uint64_t i) {
    return static_cast<std::uint8_t>((i * 7 + i / 251) % 251);
}

enum class TRole : std::uint8_t { Gateway = 0, Client = 1 };

struct TEndpoint {
    int Fd = -1;
    std::uint32_t Generation = 0;
    bool Connecting = false;
    bool WatchingWrite = false;
    bool ReadPaused = false; // an echo with too much still to write
    std::vector<std::uint8_t> Pending;
    std::size_t PendingOffset = 0;
    // A client of the TLS port: its session, and whether the handshake is still going on.
    SSL* Ssl = nullptr;
    bool Handshaking = false;
};

// send and recv of an endpoint, through its TLS session when it has one. As SendBytes and
// ReceiveBytes: bytes moved, 0 at the end of the stream (receive), or -1 with errno (EAGAIN
// while TLS waits for the socket either way: level-triggered readiness brings it back).
long EndpointSend(TEndpoint& endpoint, std::span<const std::uint8_t> bytes) {
    if (!endpoint.Ssl) {
        return SendBytes(endpoint.Fd, bytes);
    }
    const int n = SSL_write(endpoint.Ssl, bytes.data(),
                            static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
    if (n > 0) {
        return n;
    }
    const int error = SSL_get_error(endpoint.Ssl, n);
    ERR_clear_error();
    errno = error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ ? EAGAIN : ECONNRESET;
    return -1;
}

long EndpointReceive(TEndpoint& endpoint, std::span<std::uint8_t> buffer) {
    if (!endpoint.Ssl) {
        return ReceiveBytes(endpoint.Fd, buffer);
    }
    const int n = SSL_read(endpoint.Ssl, buffer.data(),
                           static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30)));
    if (n > 0) {
        return n;
    }
    const int error = SSL_get_error(endpoint.Ssl, n);
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN) {
        return 0;
    }
    errno = error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ ? EAGAIN : ECONNRESET;
    return -1;
}

enum class TPairState : std::uint8_t {
    Waiting,          // not started yet
    Retrying,         // set-up failed, a restart is scheduled
    GateConnecting,   // relay: gateway connect in progress
    GateIdentified,   // relay: identification sent, client start scheduled
    ClientConnecting, // client connect in progress
    Binding,          // relay: binding message sent, waiting for its answer
    Probing,          // first message in flight
    Ready,
    Dead
};

struct TPair {
    TEndpoint Gate;
    TEndpoint Client;
    TPairState State = TPairState::Waiting;
    std::uint32_t Number = 0;
    std::uint32_t TimerEpoch = 0;
    int Attempts = 0;
    std::uint64_t SentSeq = 0;
    std::uint64_t DoneSeq = 0;
    std::uint32_t RecvPos = 0;
    bool RecvBad = false;
    std::array<TNs, Ring> SentAt{};
    bool BulkActive = false; // bulk stream sent or coming back, not complete
    std::uint64_t BulkSent = 0;
    std::uint64_t BulkBack = 0;
};

enum class TTimerKind : std::uint8_t { StartPair, StartClient };

struct TTimer {
    TNs When = 0;
    std::uint32_t Pair = 0;
    std::uint32_t Epoch = 0;
    TTimerKind Kind = TTimerKind::StartPair;
    bool operator>(const TTimer& other) const { return When > other.When; }
};

enum class TPhase : std::uint8_t { Setup, Traffic, Drain, Done };

class TLoadGenerator {
  public:
    explicit TLoadGenerator(const TLoadOptions& options) : Opt(options) {}
    ~TLoadGenerator();
    TLoadResult Run();

  private:
    bool Relay() const { return Opt.Target == TTarget::Relay; }
    bool GatewaysOnly() const { return Opt.Side == TSide::Gateways; }
    bool GatewaysElsewhere() const { return Relay() && Opt.Side == TSide::Clients; }
    TEndpoint& EndpointOf(TPair& pair, TRole role) {
        return role == TRole::Gateway ? pair.Gate : pair.Client;
    }
    static std::uint64_t Tag(std::uint32_t pair, TRole role, std::uint32_t generation) {
        return (static_cast<std::uint64_t>(pair) << 32) | (static_cast<std::uint64_t>(role) << 31) |
               (generation & 0x7FFFFFFFu);
    }

    bool Open(std::uint32_t index, TRole role);
    // A TLS client's handshake, one step per readiness; on its end the client binds.
    void DriveHandshake(std::uint32_t index);
    void ClientConnected(std::uint32_t index);
    void CloseEndpoint(TEndpoint& endpoint);
    void ClosePair(TPair& pair);
    bool Watch(std::uint32_t index, TRole role, bool write);
    bool Send(std::uint32_t index, TRole role, std::span<const std::uint8_t> bytes);
    bool Flush(std::uint32_t index, TRole role);

    void Schedule(std::uint32_t index, TTimerKind kind, TNs when);
    void StartPair(std::uint32_t index);
    void StartClient(std::uint32_t index);
    bool CountAttempt(std::uint32_t index);
    void SetupFailed(std::uint32_t index, TRole role, bool refused = false);
    void ConnectionLost(std::uint32_t index, TRole role);
    void OnBound(std::uint32_t index);

    void OnEvent(std::uint64_t tag, std::uint32_t events);
    void OnConnected(std::uint32_t index, TRole role);
    void OnReadable(std::uint32_t index, TRole role);
    void OnClientBytes(std::uint32_t index, std::span<const std::uint8_t> bytes);
    void OnEcho(std::uint32_t index, std::span<const std::uint8_t> bytes);
    void OnMessageDone(std::uint32_t index, TNs sentAt);
    bool SendMessage(std::uint32_t index);
    std::span<const std::uint8_t> BulkSpan(std::uint32_t index, std::uint64_t position,
                                           std::size_t length) const;
    void StartBulk();
    bool PumpBulk(std::uint32_t index);
    void OnBulkBytes(std::uint32_t index, std::span<const std::uint8_t> bytes);
    void EndBulk();

    void FireTimers();
    void SendDueRateMessages();
    void LaunchPairs();
    void Advance();
    TNs NextWake() const;
    void Progress();

    const TLoadOptions& Opt;
    TLoadResult Result;
    SSL_CTX* ClientCtx = nullptr;
    int Epoll = -1;
    std::vector<TPair> Pairs;
    std::priority_queue<TTimer, std::vector<TTimer>, std::greater<>> Timers;
    std::vector<std::uint8_t> ReadBuffer = std::vector<std::uint8_t>(ReadChunk);
    std::vector<std::uint8_t> MessageBuffer;
    // BulkPeriod + BulkChunk bytes of the bulk stream: any part of up to BulkChunk bytes is
    // one contiguous span, sent and compared without copying.
    std::vector<std::uint8_t> BulkPattern;
    int BulkActivePairs = 0;
    std::uint32_t NextGeneration = 0;
    std::uint64_t ConnectionSerial = 0;
    std::uint32_t NextToStart = 0;
    int InSetup = 0;
    int Failed = 0;
    std::uint64_t InFlight = 0;

    TPhase Phase = TPhase::Setup;
    TNs Now = 0;
    TNs Start = 0;
    TNs SetupDeadline = 0;
    TNs TrafficStart = 0;
    TNs WindowStart = 0;
    TNs WindowEnd = 0;
    TNs DrainEnd = 0;
    TNs NextProgress = 0;
    bool WindowOpened = false;
    double OwnCpuAtStart = 0;
    std::uint64_t RateCursor = 0;
};

TLoadGenerator::~TLoadGenerator() {
    for (auto& pair : Pairs) {
        ClosePair(pair);
    }
    if (Epoll >= 0) {
        ::close(Epoll);
    }
    SSL_CTX_free(ClientCtx);
}

bool TLoadGenerator::Watch(std::uint32_t index, TRole role, bool write) {
    TEndpoint& endpoint = EndpointOf(Pairs[index], role);
    epoll_event event{};
    event.events = (endpoint.ReadPaused ? 0u : EPOLLIN) | (write ? EPOLLOUT : 0u);
    event.data.u64 = Tag(index, role, endpoint.Generation);
    if (::epoll_ctl(Epoll, EPOLL_CTL_MOD, endpoint.Fd, &event) != 0) {
        return false;
    }
    endpoint.WatchingWrite = write;
    return true;
}

bool TLoadGenerator::Open(std::uint32_t index, TRole role) {
    TEndpoint& endpoint = EndpointOf(Pairs[index], role);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ++Result.ConnectErrors;
        return false;
    }
    const int one = 1;
    // The port is chosen at connect time per destination, so each source address offers the
    // whole local port range to every server port instead of once in total.
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    const auto sourceHost = static_cast<std::uint32_t>(
        Opt.FirstSource +
        static_cast<int>(ConnectionSerial++ % static_cast<std::uint64_t>(Opt.Sources)));
    source.sin_addr.s_addr = htonl((127u << 24) | sourceHost);
    sockaddr_in target{};
    const int port = role == TRole::Gateway ? Opt.GatewayPort : Opt.ClientPort;
    if (!ParseAddress(Opt.Host, static_cast<std::uint16_t>(port), target)) {
        ::close(fd);
        ++Result.ConnectErrors;
        return false;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 &&
         errno != EINPROGRESS)) {
        ::close(fd);
        ++Result.ConnectErrors;
        return false;
    }
    endpoint.Fd = fd;
    NextGeneration = (NextGeneration + 1) & 0x7FFFFFFFu;
    endpoint.Generation = NextGeneration;
    endpoint.Connecting = true;
    endpoint.WatchingWrite = true;
    endpoint.ReadPaused = false;
    endpoint.Pending.clear();
    endpoint.PendingOffset = 0;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT; // first writability = connect finished
    event.data.u64 = Tag(index, role, endpoint.Generation);
    if (::epoll_ctl(Epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        CloseEndpoint(endpoint);
        ++Result.ConnectErrors;
        return false;
    }
    return true;
}

void TLoadGenerator::CloseEndpoint(TEndpoint& endpoint) {
    if (endpoint.Ssl) {
        SSL_free(endpoint.Ssl);
        endpoint.Ssl = nullptr;
    }
    endpoint.Handshaking = false;
    if (endpoint.Fd >= 0) {
        ::close(endpoint.Fd); // also leaves the epoll set
    }
    endpoint.Fd = -1;
    endpoint.Connecting = false;
    endpoint.WatchingWrite = false;
    endpoint.ReadPaused = false;
    endpoint.Pending.clear();
    endpoint.PendingOffset = 0;
}

void TLoadGenerator::ClosePair(TPair& pair) {
    CloseEndpoint(pair.Gate);
    CloseEndpoint(pair.Client);
    InFlight -= pair.SentSeq - pair.DoneSeq;
    pair.SentSeq = pair.DoneSeq = 0;
    pair.RecvPos = 0;
    pair.RecvBad = false;
    if (pair.BulkActive) {
        pair.BulkActive = false;
        --BulkActivePairs;
    }
    pair.BulkSent = pair.BulkBack = 0;
}

bool TLoadGenerator::Send(std::uint32_t index, TRole role, std::span<const std::uint8_t> bytes) {
    TEndpoint& endpoint = EndpointOf(Pairs[index], role);
    std::size_t sent = 0;
    if (endpoint.Pending.empty()) {
        const long n = EndpointSend(endpoint, bytes);
        if (n < 0) {
            if (!IsWouldBlock(errno)) {
                return false;
            }
        } else {
            sent = static_cast<std::size_t>(n);
        }
    }
    if (sent == bytes.size()) {
        return true;
    }
    endpoint.Pending.insert(endpoint.Pending.end(), bytes.begin() + static_cast<long>(sent),
                            bytes.end());
    return endpoint.WatchingWrite || Watch(index, role, true);
}

bool TLoadGenerator::Flush(std::uint32_t index, TRole role) {
    TEndpoint& endpoint = EndpointOf(Pairs[index], role);
    while (endpoint.PendingOffset < endpoint.Pending.size()) {
        const long n =
            EndpointSend(endpoint, std::span(endpoint.Pending).subspan(endpoint.PendingOffset));
        if (n < 0) {
            return IsWouldBlock(errno);
        }
        endpoint.PendingOffset += static_cast<std::size_t>(n);
    }
    endpoint.Pending.clear();
    endpoint.PendingOffset = 0;
    endpoint.ReadPaused = false;
    return Watch(index, role, false);
}

void TLoadGenerator::Schedule(std::uint32_t index, TTimerKind kind, TNs when) {
    TPair& pair = Pairs[index];
    ++pair.TimerEpoch; // an older timer of this pair is stale from now on
    Timers.push(TTimer{when, index, pair.TimerEpoch, kind});
}

// Counts an attempt; false (and the pair is given up) once it has had too many.
bool TLoadGenerator::CountAttempt(std::uint32_t index) {
    TPair& pair = Pairs[index];
    if (++pair.Attempts <= Opt.MaxAttempts) {
        return true;
    }
    ClosePair(pair);
    pair.State = TPairState::Dead;
    ++Failed;
    --InSetup;
    return false;
}

void TLoadGenerator::StartPair(std::uint32_t index) {
    if (!CountAttempt(index)) {
        return;
    }
    TPair& pair = Pairs[index];
    const bool gatewayFirst = Relay() && !GatewaysElsewhere();
    const TRole first = gatewayFirst ? TRole::Gateway : TRole::Client;
    pair.State = gatewayFirst ? TPairState::GateConnecting : TPairState::ClientConnecting;
    if (!Open(index, first)) {
        SetupFailed(index, first);
    }
}

void TLoadGenerator::StartClient(std::uint32_t index) {
    if (!CountAttempt(index)) {
        return;
    }
    Pairs[index].State = TPairState::ClientConnecting;
    if (!Open(index, TRole::Client)) {
        SetupFailed(index, TRole::Client);
    }
}

// A connection of a pair still being set up failed, closed or was refused. A relay client
// that has not sent its first message only retries its own leg while its gateway stays
// connected: the usual cause is a gateway the server has not registered yet. Anything else
// starts the pair again from nothing, so no late echo can reach a new client.
void TLoadGenerator::SetupFailed(std::uint32_t index, TRole role, bool refused) {
    TPair& pair = Pairs[index];
    const bool clientLeg =
        pair.State == TPairState::ClientConnecting || pair.State == TPairState::Binding;
    const bool gatewayStays = pair.Gate.Fd >= 0 || GatewaysElsewhere();
    if (Relay() && role == TRole::Client && clientLeg && gatewayStays) {
        CloseEndpoint(pair.Client);
        pair.State = TPairState::GateIdentified;
        const int delayMs = refused ? Opt.BindRetryMs : Opt.RetryDelayMs;
        Schedule(index, TTimerKind::StartClient, Now + delayMs * NsPerMs);
        return;
    }
    ClosePair(pair);
    pair.State = TPairState::Retrying;
    Schedule(index, TTimerKind::StartPair, Now + Opt.RetryDelayMs * NsPerMs);
}

// The far side closed or failed a connection of the pair.
void TLoadGenerator::ConnectionLost(std::uint32_t index, TRole role) {
    TPair& pair = Pairs[index];
    if (pair.State == TPairState::Ready) {
        ++Result.Dropped;
        ClosePair(pair);
        pair.State = TPairState::Dead;
        return;
    }
    if (pair.State != TPairState::Dead) {
        SetupFailed(index, role);
    }
}

void TLoadGenerator::OnEvent(std::uint64_t tag, std::uint32_t events) {
    if (tag == StopTag) {
        Phase = TPhase::Done;
        return;
    }
    const auto index = static_cast<std::uint32_t>(tag >> 32);
    const auto role = static_cast<TRole>((tag >> 31) & 1);
    const auto generation = static_cast<std::uint32_t>(tag & 0x7FFFFFFFu);
    if (index >= Pairs.size()) {
        return;
    }
    auto current = [&] {
        const TEndpoint& endpoint = EndpointOf(Pairs[index], role);
        return endpoint.Fd >= 0 && endpoint.Generation == generation;
    };
    // An event of a descriptor closed earlier in the same batch belongs to nobody now.
    if (!current()) {
        return;
    }
    if (EndpointOf(Pairs[index], role).Connecting) {
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
            OnConnected(index, role);
        }
        return;
    }
    if (EndpointOf(Pairs[index], role).Handshaking) {
        DriveHandshake(index);
        return;
    }
    // An echo that stopped reading learns of a failed connection only from its next write.
    const bool failed = (events & (EPOLLERR | EPOLLHUP)) != 0;
    if ((events & EPOLLIN) != 0 || failed) {
        OnReadable(index, role);
    }
    if (!current() || ((events & EPOLLOUT) == 0 && !failed)) {
        return;
    }
    const bool bulk = role == TRole::Client && Pairs[index].BulkActive;
    if (!(bulk ? PumpBulk(index) : Flush(index, role))) {
        ConnectionLost(index, role);
    }
}

void TLoadGenerator::OnConnected(std::uint32_t index, TRole role) {
    TPair& pair = Pairs[index];
    TEndpoint& endpoint = EndpointOf(pair, role);
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(endpoint.Fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        ++Result.ConnectErrors;
        SetupFailed(index, role);
        return;
    }
    endpoint.Connecting = false;
    if (!Watch(index, role, false)) {
        SetupFailed(index, role);
        return;
    }
    if (role == TRole::Gateway) {
        const auto ident = IdentificationMessage(pair.Number);
        if (!Send(index, role, ident)) {
            SetupFailed(index, role);
            return;
        }
        if (GatewaysOnly()) {
            // Identified is all a gateway of the gateway process has to be.
            pair.State = TPairState::Ready;
            --InSetup;
            ++Result.Bound;
            ++Result.Ready;
            return;
        }
        pair.State = TPairState::GateIdentified;
        Schedule(index, TTimerKind::StartClient, Now + Opt.BindDelayMs * NsPerMs);
        return;
    }
    if (ClientCtx) {
        pair.Client.Ssl = SSL_new(ClientCtx);
        if (!pair.Client.Ssl || SSL_set_fd(pair.Client.Ssl, pair.Client.Fd) != 1) {
            ERR_clear_error();
            ++Result.ConnectErrors;
            SetupFailed(index, role);
            return;
        }
        SSL_set_connect_state(pair.Client.Ssl);
        pair.Client.Handshaking = true;
        DriveHandshake(index);
        return;
    }
    ClientConnected(index);
}

void TLoadGenerator::DriveHandshake(std::uint32_t index) {
    TEndpoint& client = Pairs[index].Client;
    const int result = SSL_do_handshake(client.Ssl);
    if (result == 1) {
        client.Handshaking = false;
        if (!Watch(index, TRole::Client, false)) {
            SetupFailed(index, TRole::Client);
            return;
        }
        ClientConnected(index);
        return;
    }
    const int error = SSL_get_error(client.Ssl, result);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (!Watch(index, TRole::Client, error == SSL_ERROR_WANT_WRITE)) {
            SetupFailed(index, TRole::Client);
        }
        return;
    }
    ++Result.ConnectErrors;
    SetupFailed(index, TRole::Client);
}

void TLoadGenerator::ClientConnected(std::uint32_t index) {
    TPair& pair = Pairs[index];
    const TRole role = TRole::Client;
    if (Relay()) {
        const auto binding = BindingMessage(pair.Number);
        if (!Send(index, role, binding)) {
            SetupFailed(index, role);
            return;
        }
        pair.State = TPairState::Binding;
        return;
    }
    OnBound(index);
}

void TLoadGenerator::OnBound(std::uint32_t index) {
    if (++Result.Bound == Opt.Pairs) {
        Result.ConnectMs = static_cast<double>(Now - Start) / NsPerMs;
    }
    Pairs[index].State = TPairState::Probing;
    SendMessage(index);
}

void TLoadGenerator::OnReadable(std::uint32_t index, TRole role) {
    for (int read = 0; read < ReadsPerEvent; ++read) {
        TEndpoint& endpoint = EndpointOf(Pairs[index], role);
        if (endpoint.Fd < 0) {
            return;
        }
        if (endpoint.Pending.size() >= EchoPendingLimit) {
            // Resumed by Flush once everything is written.
            if (!endpoint.ReadPaused) {
                endpoint.ReadPaused = true;
                if (!Watch(index, role, true)) {
                    ConnectionLost(index, role);
                }
            }
            return;
        }
        const long n = EndpointReceive(endpoint, ReadBuffer);
        if (n < 0 && IsWouldBlock(errno)) {
            return;
        }
        if (n <= 0) {
            ConnectionLost(index, role);
            return;
        }
        const auto bytes =
            std::span<const std::uint8_t>(ReadBuffer).first(static_cast<std::size_t>(n));
        if (role == TRole::Gateway) {
            // The gateway is a plain echo; what it gets is the client's bytes (never stuffed,
            // see PatternByte), so returning them unchanged is the whole protocol.
            if (!Send(index, role, bytes)) {
                ConnectionLost(index, role);
                return;
            }
        } else {
            OnClientBytes(index, bytes);
        }
        // TLS may hold the rest of a record that did not fit: read on while it does.
        const TEndpoint& after = EndpointOf(Pairs[index], role);
        const bool tlsHolds = after.Ssl && SSL_pending(after.Ssl) > 0;
        if (static_cast<std::size_t>(n) < ReadBuffer.size() && !tlsHolds) {
            return;
        }
    }
}

void TLoadGenerator::OnClientBytes(std::uint32_t index, std::span<const std::uint8_t> bytes) {
    TPair& pair = Pairs[index];
    if (pair.State == TPairState::Binding) {
        if (bytes[0] != BindAccepted) {
            ++Result.BindRefusals;
            SetupFailed(index, TRole::Client, true);
            return;
        }
        OnBound(index);
        if (Pairs[index].Client.Fd < 0) {
            return;
        }
        bytes = bytes.subspan(1);
    }
    if (Opt.Mode == TMode::Bulk && pair.State == TPairState::Ready) {
        OnBulkBytes(index, bytes);
        return;
    }
    OnEcho(index, bytes);
}

// Bytes on a client after binding: the echoes of its messages, in order. Anything that does
// not match what was sent is counted as corrupt; bytes with nothing outstanding are extra
// and also counted, then ignored.
void TLoadGenerator::OnEcho(std::uint32_t index, std::span<const std::uint8_t> bytes) {
    const auto size = static_cast<std::uint32_t>(Opt.MessageSize);
    std::size_t at = 0;
    while (at < bytes.size()) {
        TPair& pair = Pairs[index];
        if (pair.Client.Fd < 0) {
            return;
        }
        if (pair.DoneSeq == pair.SentSeq) {
            ++Result.Corrupt;
            return;
        }
        const auto take = static_cast<std::uint32_t>(
            std::min<std::size_t>(bytes.size() - at, size - pair.RecvPos));
        for (std::uint32_t k = 0; k < take; ++k) {
            if (bytes[at + k] != PatternByte(pair.DoneSeq, pair.RecvPos + k, index)) {
                pair.RecvBad = true;
            }
        }
        at += take;
        pair.RecvPos += take;
        if (pair.RecvPos == size) {
            const TNs sentAt = pair.SentAt[pair.DoneSeq % Ring];
            ++pair.DoneSeq;
            --InFlight;
            pair.RecvPos = 0;
            if (pair.RecvBad) {
                ++Result.Corrupt;
                pair.RecvBad = false;
            }
            OnMessageDone(index, sentAt);
        }
    }
}

void TLoadGenerator::OnMessageDone(std::uint32_t index, TNs sentAt) {
    TPair& pair = Pairs[index];
    if (pair.State == TPairState::Probing) {
        pair.State = TPairState::Ready;
        --InSetup;
        if (++Result.Ready == Opt.Pairs) {
            Result.ReadyMs = static_cast<double>(Now - Start) / NsPerMs;
        }
        return;
    }
    if (sentAt >= WindowStart && sentAt < WindowEnd && Phase != TPhase::Setup) {
        Result.RoundTrip->Record(static_cast<std::uint64_t>(Now - sentAt));
        ++Result.Messages;
    }
    if (Opt.Mode == TMode::Closed && Phase == TPhase::Traffic && Now < WindowEnd) {
        SendMessage(index);
    }
}

// False when the pair was lost while sending.
bool TLoadGenerator::SendMessage(std::uint32_t index) {
    TPair& pair = Pairs[index];
    if (pair.SentSeq - pair.DoneSeq >= Ring) {
        ++Result.Skipped;
        return true;
    }
    const auto size = static_cast<std::uint32_t>(Opt.MessageSize);
    MessageBuffer.resize(size);
    for (std::uint32_t k = 0; k < size; ++k) {
        MessageBuffer[k] = PatternByte(pair.SentSeq, k, index);
    }
    pair.SentAt[pair.SentSeq % Ring] = Now;
    ++pair.SentSeq;
    ++InFlight;
    if (!Send(index, TRole::Client, MessageBuffer)) {
        ConnectionLost(index, TRole::Client);
        return false;
    }
    return true;
}

std::span<const std::uint8_t> TLoadGenerator::BulkSpan(std::uint32_t index, std::uint64_t position,
                                                       std::size_t length) const {
    const std::uint64_t offset = (position + index * BulkPairOffset) % BulkPeriod;
    return std::span(BulkPattern).subspan(static_cast<std::size_t>(offset), length);
}

void TLoadGenerator::StartBulk() {
    for (std::uint32_t i = 0; i < Pairs.size(); ++i) {
        TPair& pair = Pairs[i];
        if (pair.State != TPairState::Ready) {
            continue;
        }
        pair.BulkActive = true;
        ++BulkActivePairs;
        if (!PumpBulk(i)) {
            ConnectionLost(i, TRole::Client);
        }
    }
}

// Sends as much of the pair's stream as the socket takes now, and watches for room while
// some is left. False when the connection failed.
bool TLoadGenerator::PumpBulk(std::uint32_t index) {
    TPair& pair = Pairs[index];
    for (int turn = 0; turn < BulkSendsPerTurn && pair.BulkSent < Opt.BulkBytes; ++turn) {
        const auto length = static_cast<std::size_t>(
            std::min<std::uint64_t>(BulkChunk, Opt.BulkBytes - pair.BulkSent));
        const long n = EndpointSend(pair.Client, BulkSpan(index, pair.BulkSent, length));
        if (n < 0) {
            if (!IsWouldBlock(errno)) {
                return false;
            }
            break;
        }
        pair.BulkSent += static_cast<std::uint64_t>(n);
        if (static_cast<std::size_t>(n) < length) {
            break; // the socket is full
        }
    }
    const bool more = pair.BulkSent < Opt.BulkBytes;
    return more == pair.Client.WatchingWrite || Watch(index, TRole::Client, more);
}

// The echo of a pair's stream, in order. A differing byte is counted as corrupt, and so is
// a byte beyond what was sent (and then ignored).
void TLoadGenerator::OnBulkBytes(std::uint32_t index, std::span<const std::uint8_t> bytes) {
    TPair& pair = Pairs[index];
    const std::uint64_t outstanding = pair.BulkSent - pair.BulkBack;
    if (bytes.size() > outstanding) {
        Result.Corrupt += bytes.size() - outstanding;
        bytes = bytes.first(static_cast<std::size_t>(outstanding));
    }
    while (!bytes.empty()) {
        const std::size_t take = std::min(bytes.size(), BulkChunk);
        const auto expected = BulkSpan(index, pair.BulkBack, take);
        if (std::memcmp(bytes.data(), expected.data(), take) != 0) {
            for (std::size_t k = 0; k < take; ++k) {
                if (bytes[k] != expected[k]) {
                    ++Result.Corrupt;
                }
            }
        }
        pair.BulkBack += take;
        Result.BulkBytesBack += take;
        bytes = bytes.subspan(take);
    }
    if (pair.BulkActive && pair.BulkBack == Opt.BulkBytes) {
        pair.BulkActive = false;
        --BulkActivePairs;
    }
}

// Every stream is back, or the time limit has come: what is still out counts as lost.
void TLoadGenerator::EndBulk() {
    Result.WatchedEnd = SampleProcess(Opt.WatchPid);
    Result.OwnCpuSec = OwnCpuSeconds() - OwnCpuAtStart;
    Result.WindowSec = static_cast<double>(Now - WindowStart) / NsPerSecond;
    if (BulkActivePairs == 0) {
        return;
    }
    for (const auto& pair : Pairs) {
        if (pair.BulkActive) {
            Result.Lost += pair.BulkSent - pair.BulkBack;
        }
    }
    Result.Error =
        StrFormat("%d bulk stream(s) not complete after %g s", BulkActivePairs, Opt.DurationSec);
}

void TLoadGenerator::FireTimers() {
    for (int fired = 0; fired < TimersPerTurn && !Timers.empty(); ++fired) {
        const TTimer timer = Timers.top();
        if (timer.When > Now) {
            return;
        }
        Timers.pop();
        TPair& pair = Pairs[timer.Pair];
        if (timer.Epoch != pair.TimerEpoch || Phase != TPhase::Setup) {
            continue;
        }
        if (timer.Kind == TTimerKind::StartPair && pair.State == TPairState::Retrying) {
            StartPair(timer.Pair);
        } else if (timer.Kind == TTimerKind::StartClient &&
                   pair.State == TPairState::GateIdentified) {
            StartClient(timer.Pair);
        }
    }
}

// Message k of every client in turn, client i of N due at TrafficStart + round * period +
// i * period / N: the load is spread evenly over each period instead of arriving in bursts.
void TLoadGenerator::SendDueRateMessages() {
    const auto pairs = static_cast<std::uint64_t>(Opt.Pairs);
    const TNs period = Opt.RatePeriodMs * NsPerMs;
    for (std::uint64_t sent = 0; sent < pairs; ++sent) {
        const std::uint64_t round = RateCursor / pairs;
        const std::uint64_t slot = RateCursor % pairs;
        const TNs due = TrafficStart + static_cast<TNs>(round) * period +
                        static_cast<TNs>(slot) * period / static_cast<TNs>(pairs);
        if (due > Now || due >= WindowEnd) {
            return;
        }
        ++RateCursor;
        if (Pairs[slot].State == TPairState::Ready) {
            SendMessage(static_cast<std::uint32_t>(slot));
        }
    }
}

void TLoadGenerator::LaunchPairs() {
    while (InSetup < Opt.ConnectWindow && NextToStart < Pairs.size()) {
        ++InSetup;
        StartPair(NextToStart++);
    }
}

TNs TLoadGenerator::NextWake() const {
    TNs wake = Now + LongestWait;
    if (!Timers.empty()) {
        wake = std::min(wake, Timers.top().When);
    }
    switch (Phase) {
    case TPhase::Setup:
        wake = std::min(wake, SetupDeadline);
        break;
    case TPhase::Traffic:
        wake = std::min(wake, WindowOpened ? WindowEnd : WindowStart);
        // The gateways' process only echoes: its rate cursor never moves, and waking for it
        // would spin a core away from the server being measured.
        if (Opt.Mode == TMode::Rate && !GatewaysOnly()) {
            const auto pairs = static_cast<std::uint64_t>(Opt.Pairs);
            const TNs period = Opt.RatePeriodMs * NsPerMs;
            const TNs due = TrafficStart + static_cast<TNs>(RateCursor / pairs) * period +
                            static_cast<TNs>(RateCursor % pairs) * period / static_cast<TNs>(pairs);
            wake = std::min(wake, due);
        }
        break;
    case TPhase::Drain:
        wake = std::min(wake, DrainEnd);
        break;
    case TPhase::Done:
        break;
    }
    return wake;
}

void TLoadGenerator::Progress() {
    if (Now < NextProgress) {
        return;
    }
    NextProgress = Now + ProgressEvery;
    std::fprintf(stderr, "vexa_loadgen%s: %.1f s: bound %d, ready %d of %d, failed %d\n",
                 GatewaysOnly() ? " (gateways)" : "",
                 static_cast<double>(Now - Start) / NsPerSecond, Result.Bound, Result.Ready,
                 Opt.Pairs, Failed);
}

// Phase changes: set-up ends when every pair is ready or given up, or at its deadline (then
// the pairs still setting up are closed and left out); the window opens after the warm-up;
// the drain waits for what is still in flight, within its own limit.
void TLoadGenerator::Advance() {
    if (Phase == TPhase::Setup) {
        const bool allSettled = NextToStart == Pairs.size() && InSetup == 0;
        if (!allSettled && Now < SetupDeadline) {
            Progress();
            return;
        }
        for (auto& pair : Pairs) {
            if (pair.State != TPairState::Ready && pair.State != TPairState::Dead) {
                ClosePair(pair);
                pair.State = TPairState::Dead;
            }
        }
        InSetup = 0;
        if (Result.Ready == 0) {
            Phase = TPhase::Done;
            return;
        }
        Phase = TPhase::Traffic;
        TrafficStart = Now;
        WindowStart = Now + SecondsToNs(Opt.WarmupSec);
        WindowEnd = WindowStart + SecondsToNs(Opt.DurationSec);
        if (Opt.Mode == TMode::Closed && !GatewaysOnly()) {
            for (std::uint32_t i = 0; i < Pairs.size(); ++i) {
                if (Pairs[i].State == TPairState::Ready) {
                    SendMessage(i);
                }
            }
        }
    }
    if (Phase == TPhase::Traffic && !WindowOpened && Now >= WindowStart) {
        WindowOpened = true;
        Result.WatchedStart = SampleProcess(Opt.WatchPid);
        OwnCpuAtStart = OwnCpuSeconds();
        if (Opt.Mode == TMode::Bulk && !GatewaysOnly()) {
            StartBulk();
        }
    }
    if (Opt.Mode == TMode::Bulk && !GatewaysOnly() && Phase == TPhase::Traffic && WindowOpened) {
        if (BulkActivePairs > 0 && Now < WindowEnd) {
            return;
        }
        EndBulk();
        Phase = TPhase::Done;
        return;
    }
    // The gateway process echoes until the clients are done with it.
    if (Phase == TPhase::Traffic && WindowOpened && Now >= WindowEnd && !GatewaysOnly()) {
        Result.WatchedEnd = SampleProcess(Opt.WatchPid);
        Result.OwnCpuSec = OwnCpuSeconds() - OwnCpuAtStart;
        Result.WindowSec = static_cast<double>(Now - WindowStart) / NsPerSecond;
        Phase = TPhase::Drain;
        DrainEnd = Now + SecondsToNs(Opt.DrainSec);
    }
    if (Phase == TPhase::Drain && (InFlight == 0 || Now >= DrainEnd)) {
        Phase = TPhase::Done;
    }
}

TLoadResult TLoadGenerator::Run() {
    Result.Pairs = Opt.Pairs;
    Epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (Epoll < 0) {
        Result.Error = std::string("epoll_create1: ") + std::strerror(errno);
        return std::move(Result);
    }
    Pairs.resize(static_cast<std::size_t>(Opt.Pairs));
    if (Opt.ClientTls && !GatewaysOnly()) {
        ClientCtx = SSL_CTX_new(TLS_client_method());
        if (!ClientCtx) {
            Result.Error = "no TLS context";
            return std::move(Result);
        }
        SSL_CTX_set_verify(ClientCtx, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_mode(ClientCtx,
                         SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    if (Opt.Mode == TMode::Bulk) {
        ReadBuffer.resize(BulkChunk);
        if (!GatewaysOnly()) {
            BulkPattern.resize(BulkPeriod + BulkChunk);
            for (std::size_t i = 0; i < BulkPattern.size(); ++i) {
                BulkPattern[i] = BulkByte(i);
            }
        }
    }
    for (std::uint32_t i = 0; i < Pairs.size(); ++i) {
        Pairs[i].Number = DigitsAsHex(Opt.NumberBase + i);
    }
    Now = Start = NowNs();
    NextProgress = Start + ProgressEvery;
    SetupDeadline = Start + SecondsToNs(Opt.ConnectTimeoutSec);
    const TNs hardEnd = SetupDeadline +
                        SecondsToNs(Opt.WarmupSec + Opt.DurationSec + Opt.DrainSec) +
                        10 * NsPerSecond + (GatewaysOnly() ? GatewayGrace : 0);
    if (Opt.StopFd >= 0) {
        epoll_event stop{};
        stop.events = EPOLLIN;
        stop.data.u64 = StopTag;
        ::epoll_ctl(Epoll, EPOLL_CTL_ADD, Opt.StopFd, &stop);
    }
    std::vector<epoll_event> events(MaxEvents);
    while (Phase != TPhase::Done && Now < hardEnd) {
        if (Phase == TPhase::Setup) {
            LaunchPairs();
        }
        Advance();
        if (Phase == TPhase::Done) {
            break;
        }
        const TNs wait = std::max<TNs>(0, NextWake() - Now);
        const int n = ::epoll_wait(Epoll, events.data(), MaxEvents,
                                   static_cast<int>((wait + NsPerMs - 1) / NsPerMs));
        if (n < 0 && errno != EINTR) {
            Result.Error = std::string("epoll_wait: ") + std::strerror(errno);
            break;
        }
        Now = NowNs();
        for (int i = 0; i < n; ++i) {
            OnEvent(events[static_cast<std::size_t>(i)].data.u64,
                    events[static_cast<std::size_t>(i)].events);
        }
        Now = NowNs();
        if (Phase == TPhase::Setup) {
            FireTimers();
        }
        if (Phase == TPhase::Traffic && Opt.Mode == TMode::Rate && !GatewaysOnly()) {
            SendDueRateMessages();
        }
    }
    if (Phase != TPhase::Done && Result.Error.empty()) {
        Result.Error = "run did not finish within its hard time limit";
    }
    // What was sent inside the window and never came back.
    for (const auto& pair : Pairs) {
        for (std::uint64_t seq = pair.DoneSeq; seq < pair.SentSeq; ++seq) {
            const TNs sentAt = pair.SentAt[seq % Ring];
            if (sentAt >= WindowStart && sentAt < WindowEnd) {
                ++Result.Lost;
            }
        }
    }
    return std::move(Result);
}

} // namespace

namespace {

TLoadResult RunSide(const TLoadOptions& options) {
    TLoadGenerator generator(options);
    return generator.Run();
}

// What the gateway process tells the clients' process at its end.
struct TGatewayReport {
    int Ready = -1;
    unsigned long long Dropped = 0;
    unsigned long long ConnectErrors = 0;
};

[[noreturn]] void RunGatewayProcess(const TLoadOptions& options, int stopFd, int reportFd) {
    // Never outlive the clients' process, whatever happens to it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    TLoadOptions own = options;
    own.Side = TSide::Gateways;
    own.StopFd = stopFd;
    own.WatchPid = 0;
    const TLoadResult result = RunSide(own);
    char line[128];
    const int n = std::snprintf(line, sizeof line, "%d %llu %llu\n", result.Ready,
                                static_cast<unsigned long long>(result.Dropped),
                                static_cast<unsigned long long>(result.ConnectErrors));
    [[maybe_unused]] const ssize_t written = ::write(reportFd, line, static_cast<std::size_t>(n));
    std::_Exit(0);
}

// Waits (bounded) for the gateway process's report and its end; kills it when it is late.
TGatewayReport FinishGatewayProcess(pid_t child, int reportFd) {
    TGatewayReport report;
    pollfd wait{reportFd, POLLIN, 0};
    if (::poll(&wait, 1, 30000) > 0) {
        char line[128] = {};
        if (::read(reportFd, line, sizeof line - 1) > 0) {
            std::sscanf(line, "%d %llu %llu", &report.Ready, &report.Dropped,
                        &report.ConnectErrors);
        }
    }
    if (report.Ready < 0) {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return report;
}

TLoadResult RunApart(const TLoadOptions& options) {
    int stop[2];
    int report[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        TLoadResult failed;
        failed.Error = std::string("pipe: ") + std::strerror(errno);
        return failed;
    }
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(stop[0]);
        ::close(stop[1]);
        TLoadResult failed;
        failed.Error = std::string("pipe: ") + std::strerror(errno);
        return failed;
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(stop[1]);
        ::close(report[0]);
        RunGatewayProcess(options, stop[0], report[1]);
    }
    ::close(stop[0]);
    ::close(report[1]);
    if (child < 0) {
        ::close(stop[1]);
        ::close(report[0]);
        TLoadResult failed;
        failed.Error = std::string("fork: ") + std::strerror(errno);
        return failed;
    }
    TLoadOptions clients = options;
    clients.Side = TSide::Clients;
    TLoadResult result = RunSide(clients);
    ::close(stop[1]); // the gateways stop now
    const TGatewayReport gateways = FinishGatewayProcess(child, report[0]);
    ::close(report[0]);
    result.Dropped += gateways.Dropped;
    result.ConnectErrors += gateways.ConnectErrors;
    if (gateways.Ready < 0 && result.Error.empty()) {
        result.Error = "the gateway process did not report";
    }
    return result;
}

} // namespace

TLoadResult RunLoad(const TLoadOptions& options) {
    if (options.Target == TTarget::Relay && options.GatewaysApart) {
        return RunApart(options);
    }
    return RunSide(options);
}

} // namespace vexa::bench
