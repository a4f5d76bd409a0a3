#include "server/relay/connection_output.h"

#include "platform/clock.h"
#include "platform/epoll_set.h"
#include "platform/socket.h"
#include "server/core/settings.h"
#include "server/relay/gateway_slots.h"
#include "server/relay/output_queue.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <mutex>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unordered_map>

namespace vexa {
namespace {

using TSteadyClock = std::chrono::steady_clock;

constexpr std::uint64_t WakeKey = ~0ull;
constexpr int MaxEvents = 256;
constexpr std::size_t MaxIovecs = 64;
constexpr int DefaultPeerTimeOut = 120;

struct TSource {
    TPeerKind Kind;
    int Slot;
    int Fd;
};

struct TPeerOutput {
    TPeerKind Kind;
    int Slot; // -1: a descriptor no table names (never closed here, only forgotten)
    TOutputQueue Queue;
    TSteadyClock::time_point LastProgress;
    std::vector<TSource> Waiters; // held back until this queue is under PeerLowWater
};

struct TStalled {
    TPeerKind Kind;
    int Slot;
    int Fd;
};

// Guards the queues and the waiting sources. Taken after TablesLock, never before it; nothing
// that takes TablesLock or calls DisconnectSocket runs while it is held.
std::mutex OutputLock;
std::unordered_map<int, TPeerOutput> Outputs;
std::vector<TSource> LimitWaiters;
std::vector<TSource> PendingResumes; // from closes outside the writer, resumed by it
TOutputWriter* Writer = nullptr;
// Written under OutputLock, read without it: while no queue exists a send goes straight out
// (a queue for a table's descriptor is only made under TablesLock, which the sender holds).
std::atomic<std::size_t> QueueCount{0};
std::atomic<std::size_t> QueuedTotal{0};

// Guarded by TablesLock.
std::array<TSourceResumer, PeerKindCount> Resumers;

int WriterEpoll() {
    static const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    return epoll;
}

// False when the kernel would not watch fd: its queue would then never be sent.
bool WatchForRoom(int fd) {
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = static_cast<std::uint32_t>(fd);
    return EpollWatch(WriterEpoll(), fd, event);
}

// OutputLock held: forgets fd's queue; its waiting sources go to `resume`.
void DropLocked(std::unordered_map<int, TPeerOutput>::iterator it, std::vector<TSource>& resume) {
    EpollForget(WriterEpoll(), it->first);
    QueuedTotal.fetch_sub(it->second.Queue.Size());
    resume.insert(resume.end(), it->second.Waiters.begin(), it->second.Waiters.end());
    Outputs.erase(it);
    QueueCount.store(Outputs.size());
}

std::size_t LimitLow() {
    return OutputLimit.load() / 4 * 3;
}

// TablesLock held: the slot still holds the descriptor its queue was made for.
bool StillHeld(TPeerKind kind, int slot, int fd) {
    if (slot < 0) {
        return true;
    }
    if (kind == TPeerKind::Gateway) {
        return slot < InSlotTotal && SocketsIn[slot].Sockets == fd;
    }
    if (kind == TPeerKind::Client) {
        return slot < OutSlotTotal && SocketsOut[slot].Sockets == fd;
    }
    return true;
}

int PeerTimeOutSeconds(const TPeerOutput& peer) {
    if (peer.Kind == TPeerKind::Gateway && peer.Slot >= 0 && SocketsIn[peer.Slot].TimeOutSec > 0) {
        return SocketsIn[peer.Slot].TimeOutSec;
    }
    if (peer.Kind == TPeerKind::Client && ClientTimeOut.load() > 0) {
        return ClientTimeOut.load();
    }
    return DefaultPeerTimeOut;
}

// TablesLock held, OutputLock not: the source reads again. Its deadline ran while it was
// held back through no fault of its own, so it starts afresh.
void Resume(const TSource& source) {
    const TDateTime now = Now();
    if (source.Kind == TPeerKind::Gateway) {
        if (source.Slot < 0 || source.Slot >= InSlotTotal) {
            return;
        }
        TSocketsIn& gate = SocketsIn[source.Slot];
        if (!gate.Use || gate.Sockets != source.Fd) {
            return;
        }
        if (gate.Ver != 91) {
            gate.TimeOut = std::max(gate.TimeOut, now + SecondsToDays(gate.TimeOutSec));
        }
    } else if (source.Kind == TPeerKind::Client) {
        if (source.Slot < 0 || source.Slot >= OutSlotTotal) {
            return;
        }
        TSocketsOut& client = SocketsOut[source.Slot];
        if (!client.Use || client.Sockets != source.Fd) {
            return;
        }
        client.TimeOut = std::max(client.TimeOut, now + SecondsToDays(ClientTimeOut.load()));
    }
    if (const auto& resumer = Resumers[static_cast<std::size_t>(source.Kind)]) {
        resumer(source.Slot, source.Fd);
    }
}

// OutputLock held (and TablesLock): sends what waits for fd as far as the socket takes it.
void FlushLocked(int fd, TSteadyClock::time_point now, std::vector<TSource>& resume,
                 std::vector<TStalled>& failed) {
    auto it = Outputs.find(fd);
    if (it == Outputs.end()) {
        return;
    }
    TPeerOutput& peer = it->second;
    if (!StillHeld(peer.Kind, peer.Slot, fd)) {
        DropLocked(it, resume);
        return;
    }
    while (!peer.Queue.Empty()) {
        std::array<iovec, MaxIovecs> vectors{};
        msghdr message{};
        message.msg_iov = vectors.data();
        message.msg_iovlen = peer.Queue.Front(vectors.data(), vectors.size());
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            peer.Queue.Consume(static_cast<std::size_t>(n));
            QueuedTotal.fetch_sub(static_cast<std::size_t>(n));
            peer.LastProgress = now;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && IsConnectionGone(errno)) {
            // A client that cannot be sent to is freed, as a failed send always freed it; a
            // gateway's own reader sees the failure and frees it by the gateway's rules.
            if (peer.Kind == TPeerKind::Client) {
                failed.push_back({peer.Kind, peer.Slot, fd});
            }
            DropLocked(it, resume);
            return;
        }
        break; // the socket is full (or an error that leaves the connection alone)
    }
    if (peer.Queue.Empty()) {
        DropLocked(it, resume);
    } else if (peer.Queue.Size() < PeerLowWater && !peer.Waiters.empty()) {
        resume.insert(resume.end(), peer.Waiters.begin(), peer.Waiters.end());
        peer.Waiters.clear();
    }
}

// OutputLock held: the once-a-second checks. Peers that took nothing for their timeout go to
// `stalled` with their bytes dropped; sources held back by the limit go on once it eased.
void CheckLocked(TSteadyClock::time_point now, std::vector<TSource>& resume,
                 std::vector<TStalled>& stalled) {
    for (auto it = Outputs.begin(); it != Outputs.end();) {
        auto next = std::next(it);
        TPeerOutput& peer = it->second;
        if (!StillHeld(peer.Kind, peer.Slot, it->first)) {
            DropLocked(it, resume);
        } else if (now - peer.LastProgress > std::chrono::seconds(PeerTimeOutSeconds(peer))) {
            if (peer.Slot >= 0) {
                stalled.push_back({peer.Kind, peer.Slot, it->first});
            }
            DropLocked(it, resume);
        }
        it = next;
    }
    if (!LimitWaiters.empty() && QueuedBytes() < LimitLow()) {
        resume.insert(resume.end(), LimitWaiters.begin(), LimitWaiters.end());
        LimitWaiters.clear();
    }
}

// TablesLock held, OutputLock not: the peer is closed as a peer whose connection is gone.
void ClosePeer(const TStalled& peer) {
    if (!StillHeld(peer.Kind, peer.Slot, peer.Fd)) {
        return;
    }
    if (peer.Kind == TPeerKind::Client) {
        InitOutSocket(peer.Slot);
    } else if (peer.Kind == TPeerKind::Gateway) {
        GatewayConnectionGone(peer.Slot);
    }
}

// One round of the writer, TablesLock held.
void ServeOutputs(const std::vector<int>& ready, bool check) {
    std::vector<TSource> resume;
    std::vector<TStalled> closing;
    const auto now = TSteadyClock::now();
    {
        std::scoped_lock lock(OutputLock);
        for (const int fd : ready) {
            FlushLocked(fd, now, resume, closing);
        }
        if (check) {
            CheckLocked(now, resume, closing);
        } else if (!LimitWaiters.empty() && QueuedBytes() < LimitLow()) {
            resume.insert(resume.end(), LimitWaiters.begin(), LimitWaiters.end());
            LimitWaiters.clear();
        }
        resume.insert(resume.end(), PendingResumes.begin(), PendingResumes.end());
        PendingResumes.clear();
    }
    for (const TStalled& peer : closing) {
        ClosePeer(peer);
    }
    for (const TSource& source : resume) {
        Resume(source);
    }
}

// DisconnectSocket's taker: what still waits for fd goes to the closer with it.
std::vector<std::uint8_t> TakeOutput(int fd) {
    if (QueueCount.load() == 0) {
        return {};
    }
    std::scoped_lock lock(OutputLock);
    auto it = Outputs.find(fd);
    if (it == Outputs.end()) {
        return {};
    }
    std::vector<std::uint8_t> bytes = it->second.Queue.TakeAll();
    QueuedTotal.fetch_sub(bytes.size());
    std::vector<TSource> resume;
    DropLocked(it, resume);
    if (!resume.empty()) {
        PendingResumes.insert(PendingResumes.end(), resume.begin(), resume.end());
        if (Writer) {
            Writer->Wake();
        }
    }
    return bytes;
}

void SendNotice(int fd, std::span<const std::uint8_t> bytes) {
    (void)SendToPeer(TPeerKind::Client, fd, bytes);
}

long SendNow(int fd, std::span<const std::uint8_t> bytes) {
    for (;;) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR) {
            return static_cast<long>(n);
        }
    }
}

} // namespace

TSendOutcome SendToPeer(TPeerKind kind, int fd, std::span<const std::uint8_t> bytes) {
    if (!IsSocket(fd)) {
        return TSendOutcome::Failed;
    }
    if (bytes.empty()) {
        return TSendOutcome::Sent;
    }
    std::unique_lock<std::mutex> lock;
    std::unordered_map<int, TPeerOutput>::iterator it;
    bool waiting = false;
    if (QueueCount.load() != 0) {
        lock = std::unique_lock(OutputLock);
        it = Outputs.find(fd);
        waiting = it != Outputs.end();
    }
    if (!waiting) {
        const long n = SendNow(fd, bytes);
        if (n == static_cast<long>(bytes.size())) {
            return TSendOutcome::Sent;
        }
        if (n < 0 && IsConnectionGone(errno)) {
            return TSendOutcome::Failed;
        }
        if (!lock.owns_lock()) {
            lock = std::unique_lock(OutputLock);
        }
        const int slot = kind == TPeerKind::Gateway  ? InSlotOfSocket(fd)
                         : kind == TPeerKind::Client ? OutSlotOfSocket(fd)
                                                     : -1;
        it = Outputs.try_emplace(fd, TPeerOutput{kind, slot, {}, TSteadyClock::now(), {}}).first;
        QueueCount.store(Outputs.size());
        if (Outputs.size() == 1 && Writer) {
            Writer->Wake(); // it slept without a deadline while nothing waited
        }
        bytes = bytes.subspan(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (!WatchForRoom(fd)) {
            // Bytes nobody would ever send are a broken connection, not a slow one: the
            // caller closes it as one that is gone.
            std::vector<TSource> none;
            DropLocked(it, none);
            return TSendOutcome::Failed;
        }
    }
    it->second.Queue.Append(bytes);
    QueuedTotal.fetch_add(bytes.size());
    const bool congested =
        it->second.Queue.Size() > PeerHighWater || QueuedBytes() > OutputLimit.load();
    return congested ? TSendOutcome::Congested : TSendOutcome::Queued;
}

std::size_t QueuedFor(int fd) {
    if (QueueCount.load() == 0) {
        return 0;
    }
    std::scoped_lock lock(OutputLock);
    const auto it = Outputs.find(fd);
    return it == Outputs.end() ? 0 : it->second.Queue.Size();
}

bool OutputOverLimit() {
    return QueuedBytes() > OutputLimit.load();
}

std::size_t QueuedBytes() {
    return QueuedTotal.load() + ClosingBytes();
}

void WaitForRoom(int destFd, TPeerKind kind, int slot, int fd) {
    const TSource source{kind, slot, fd};
    {
        std::scoped_lock lock(OutputLock);
        if (destFd >= 0) {
            if (auto it = Outputs.find(destFd);
                it != Outputs.end() && it->second.Queue.Size() >= PeerLowWater) {
                it->second.Waiters.push_back(source);
                return;
            }
        }
        if (QueuedBytes() >= LimitLow()) {
            LimitWaiters.push_back(source);
            if (LimitWaiters.size() == 1 && Writer) {
                Writer->Wake();
            }
            return;
        }
    }
    Resume(source);
}

void SetSourceResumer(TPeerKind kind, TSourceResumer resumer) {
    Resumers[static_cast<std::size_t>(kind)] = std::move(resumer);
}

void InstallOutputHooks() {
    SetPendingOutputTaker(&TakeOutput);
    SetTablesSender(&SendNotice);
}

TOutputWriter::TOutputWriter()
    : TWorkerThread("OutputWriter", {.HoldWhile = &BackupPause, .Watched = true}) {
    InstallOutputHooks();
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = WakeKey;
    EpollWatchOrThrow(WriterEpoll(), WakeFd(), wake, "epoll_ctl wake");
    std::scoped_lock lock(OutputLock);
    Writer = this;
}

TOutputWriter::~TOutputWriter() {
    Terminate();
    WaitFor();
    EpollForget(WriterEpoll(), WakeFd());
    std::scoped_lock lock(OutputLock);
    if (Writer == this) {
        Writer = nullptr;
    }
}

void TOutputWriter::Pass() {
    // Nothing waiting and nobody held back: nothing to look at once a second either. Whoever
    // makes the first queue or holds back the first sender wakes this thread.
    bool idle;
    {
        std::scoped_lock lock(OutputLock);
        idle = Outputs.empty() && LimitWaiters.empty() && PendingResumes.empty();
    }
    std::array<epoll_event, MaxEvents> events{};
    int ready;
    if (idle) {
        MarkIdle(true);
    }
    do {
        ready = ::epoll_wait(WriterEpoll(), events.data(), MaxEvents, idle ? -1 : 1000);
    } while (ready < 0 && errno == EINTR && !Terminated());
    if (idle) {
        MarkIdle(false);
    }
    std::vector<int> fds;
    for (int i = 0; i < ready; ++i) {
        if (events[static_cast<std::size_t>(i)].data.u64 == WakeKey) {
            ConsumeWake();
        } else {
            fds.push_back(static_cast<int>(events[static_cast<std::size_t>(i)].data.u64));
        }
    }
    const auto now = TSteadyClock::now();
    const bool check = now >= NextCheck;
    if (check) {
        NextCheck = now + std::chrono::seconds(1);
    }
    TTablesGuard guard;
    ServeOutputs(fds, check);
}

void FlushOutputsForTest() {
    std::vector<int> fds;
    {
        std::scoped_lock lock(OutputLock);
        for (const auto& [fd, peer] : Outputs) {
            fds.push_back(fd);
        }
    }
    ServeOutputs(fds, true);
}

void ResetOutputs() {
    std::scoped_lock lock(OutputLock);
    for (const auto& [fd, peer] : Outputs) {
        EpollForget(WriterEpoll(), fd);
    }
    Outputs.clear();
    LimitWaiters.clear();
    PendingResumes.clear();
    QueueCount.store(0);
    QueuedTotal.store(0);
}

} // namespace vexa
