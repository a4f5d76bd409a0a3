// The log sender threads. A pass holds TablesLock only to take its change marks and to copy
// a chunk of rows; sends, waits for a full socket and the refresh pause all happen without
// it. Every wait is bounded and cut short by Stop().
#include "server/logs/log_sender.h"

#include "common/command_codes.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "server/core/server_state.h"
#include "server/net/slot_watcher.h"
#include "server/tables/tables.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexa {
namespace {

// Rows copied per hold of TablesLock: long enough to amortise the lock, short enough that
// the relay threads never wait on a viewer's pass.
constexpr std::size_t ChunkRows = 256;
// The pass's receive reads at most this much; a peer only ever sends short pings.
constexpr std::size_t ReceiveSize = 100;
// A full socket is polled in steps of this, so that Stop() and the silence limit are seen.
constexpr int WritableStepMs = 100;

// The one installed table; its lock orders TakeLogSender with Stop().
std::mutex InstalledLock;
TLogSenders* Installed = nullptr;

// recv without waiting, retried on EINTR.
long ReceiveNow(int fd, std::span<std::uint8_t> buffer) {
    ssize_t n;
    do {
        n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

} // namespace

// --- TSendLogs ------------------------------------------------------------------------

TSendLogs::TSendLogs(TLogSenders& owner, int indexId, int socket,
                     std::chrono::milliseconds refreshInt)
    : TWorkerThread("SendLogs", {.NiceSteps = 1}), IndexID(indexId), RefreshInt(refreshInt),
      Owner(owner), Socket(socket) {}

TSendLogs::~TSendLogs() {
    Stop();
}

void TSendLogs::RefreshDeadline() {
    Deadline = Now() + SecondsToDays(TLogSenders::SilenceSeconds);
}

void TSendLogs::Begin() {
    // The header is the same for every row message: prepared once. Without it there is
    // nothing to send, and the frame goes straight to the close.
    const TExchangeHeader header = MakeHeader(
        "127.0.0.1", ServerIP(), ReplyWord(TCommandCode::LogRequest),
        static_cast<std::uint32_t>(GateRowMessageSize));
    const std::vector<std::uint8_t> headerBytes = BuildContent(header, {});
    std::memcpy(Content.data(), headerBytes.data(), FrameHeaderSize);
    // The silence limit counts from the take, so that a first pass that blocks is bounded.
    RefreshDeadline();
}

void TSendLogs::Pass() {
    SendRows();
    SendAll = false;
    if (Active && !Terminated()) {
        ReceiveStep();
    }
    RestUntilRefresh();
}

void TSendLogs::AfterFailedPass() {
    RestUntilRefresh();
}

void TSendLogs::RestUntilRefresh() {
    if (!Active) {
        Terminate();
        return;
    }
    WaitForWake(static_cast<int>(RefreshInt.count()));
}

// Closed under TablesLock, as the closer thread closes: a slot thread that still holds the
// number in its bookkeeping forgets it in the same hold that handed it on, so the number
// cannot be reused under it. Every step of the close returns at once.
void TSendLogs::Finish() {
    TTablesGuard guard;
    CloseSocket();
    Owner.Release(IndexID);
}

void TSendLogs::SendRows() {
    {
        TTablesGuard guard;
        // Taking the marks clears them; a change marked after this is sent next pass.
        TakeChangedRows(IndexID, Rows);
        if (SendAll) {
            const int count = Count();
            Rows.clear();
            for (int r = 1; r <= count; ++r) {
                Rows.push_back(r);
            }
        }
    }
    std::size_t next = 0;
    while (next < Rows.size() && Active && !Terminated()) {
        Chunk.clear();
        {
            TTablesGuard guard;
            const int count = Count();
            for (; next < Rows.size() && Chunk.size() < ChunkRows; ++next) {
                const int r = Rows[next];
                if (r < 1 || r > count) {
                    continue;
                }
                const TGateDesc& row = RegTable[static_cast<std::size_t>(r)];
                // No number, or no line in the grid: nothing a viewer could show.
                if (row.IDD > 0 && row.Row > 0) {
                    Chunk.push_back(
                        {static_cast<std::uint16_t>(count), static_cast<std::uint16_t>(r), row});
                }
            }
        }
        for (const TRowCopy& copy : Chunk) {
            const auto data = EncodeGateRowMessage({copy.Count, copy.Index, copy.Row});
            std::memcpy(Content.data() + FrameHeaderSize, data.data(), data.size());
            BuildPackage(Content, Wire);
            if (!SendFrame(Wire)) {
                Active = false;
                break;
            }
            RefreshDeadline();
        }
    }
}

void TSendLogs::ReceiveStep() {
    std::array<std::uint8_t, ReceiveSize> buffer;
    const long n = ReceiveNow(Socket, buffer);
    const int error = n < 0 ? errno : 0;
    if (n > 0) {
        RefreshDeadline();
        return;
    }
    // 0 is the peer's orderly close. Nothing to read (EAGAIN) never ends the sender, even
    // past its deadline: an idle viewer with nothing changing is still a viewer.
    if (n == 0 || IsConnectionGone(error)) {
        Active = false;
    }
}

bool TSendLogs::SendFrame(std::span<const std::uint8_t> wire) {
    std::size_t sent = 0;
    while (sent < wire.size()) {
        if (Terminated()) {
            return false;
        }
        const ssize_t n =
            ::send(Socket, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        if (!IsWouldBlock(errno)) {
            return false;
        }
        // A peer that stopped reading must not hold the thread for ever.
        if (Now() > Deadline || !WaitWritable()) {
            return false;
        }
    }
    return true;
}

bool TSendLogs::WaitWritable() {
    pollfd pfd{Socket, POLLOUT | POLLIN, 0};
    const int ready = ::poll(&pfd, 1, WritableStepMs);
    if (ready <= 0 || (pfd.revents & POLLIN) == 0) {
        // Timeout or EINTR: the caller checks Stop() and the deadline and tries again; an
        // error shows in the next send.
        return true;
    }
    // A peer that still talks is alive, even while it reads nothing.
    std::array<std::uint8_t, 1024> buffer;
    const long n = ReceiveNow(Socket, buffer);
    if (n > 0) {
        RefreshDeadline();
        return true;
    }
    return !(n == 0 || IsConnectionGone(errno));
}

void TSendLogs::CloseSocket() {
    // Every step ignores its errors: the connection is over either way. Linger 0 makes the
    // close immediate, so the blocking mode set before it can never make close wait.
    ::shutdown(Socket, SHUT_WR);
    std::array<std::uint8_t, ReceiveSize> buffer;
    (void)ReceiveNow(Socket, buffer);
    SetLingerZero(Socket);
    SetNonBlocking(Socket, false);
    ::close(Socket);
    Socket = -1;
}

// --- TLogSenders ----------------------------------------------------------------------

TLogSenders::TLogSenders(std::chrono::milliseconds refresh) : Refresh(refresh) {}

TLogSenders::~TLogSenders() {
    Stop();
}

bool TLogSenders::Start() {
    std::scoped_lock lock(InstalledLock);
    if (Installed && Installed != this) {
        return false;
    }
    StopFlag.store(false, std::memory_order_release);
    Installed = this;
    return true;
}

void TLogSenders::Stop() {
    {
        // After this no TakeLogSender reaches this table, and none is in progress.
        std::scoped_lock lock(InstalledLock);
        if (Installed == this) {
            Installed = nullptr;
        }
    }
    StopFlag.store(true, std::memory_order_release);
    // Every sender is told first, so that they all end together rather than one by one.
    for (TEntry& entry : Entries) {
        if (entry.Sender) {
            entry.Sender->Terminate();
        }
    }
    for (TEntry& entry : Entries) {
        if (entry.Sender) {
            entry.Sender->WaitFor();
            entry.Sender.reset();
        }
    }
}

bool TLogSenders::Active(int entry) const {
    return entry >= 0 && entry < LogSenderCount &&
           Entries[static_cast<std::size_t>(entry)].Active.load(std::memory_order_acquire);
}

int TLogSenders::ActiveCount() const {
    int active = 0;
    for (const TEntry& entry : Entries) {
        active += entry.Active.load(std::memory_order_acquire) ? 1 : 0;
    }
    return active;
}

void TLogSenders::Release(int entry) {
    ReleaseChangeMap(entry);
    Entries[static_cast<std::size_t>(entry)].Active.store(false, std::memory_order_release);
}

bool TLogSenders::Take(int fd) {
    if (!IsSocket(fd) || Stopping()) {
        return false;
    }
    int index = -1;
    {
        TTablesGuard guard;
        index = AcquireChangeMap();
    }
    if (index < 0) {
        return false;
    }
    TEntry& entry = Entries[static_cast<std::size_t>(index)];
    // Only a sender frees its entry, as its last step: the previous sender of this one has
    // nothing left to do but return, so the join ends at once.
    entry.Sender.reset();
    try {
        entry.Sender = std::make_unique<TSendLogs>(*this, index, fd, Refresh);
        entry.Active.store(true, std::memory_order_release);
        // No slot thread may go on watching the descriptor: from now on only the sender reads
        // it. Done before the start, because a sender may close it at once.
        TSlotWatcher::ForgetEverywhere(fd);
        entry.Sender->Start();
    } catch (...) {
        entry.Sender.reset();
        TTablesGuard guard;
        Release(index);
        return false;
    }
    return true;
}

bool TakeLogSender(int fd) {
    std::scoped_lock lock(InstalledLock);
    return Installed && Installed->Take(fd);
}

} // namespace vexa
