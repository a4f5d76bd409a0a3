// The exchange thread's loop and steps. Waits are poll() on the socket and the stop
// eventfd; ExchangeLock is held only for one update of the rows, never while waiting,
// connecting or sending.
#include "viewer/exchange/server_exchange.h"

#include "common/command_codes.h"
#include "common/exchange_codec.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "viewer/exchange/exchange_lock.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexa {
namespace {

// What one read takes from the socket.
constexpr std::size_t ReceiveSize = 1024;
// The longest a wait runs before the clock is asked again.
constexpr int MaxWaitMs = 1000;

// poll() retried on EINTR with the time that is left.
int PollFor(pollfd* fds, nfds_t count, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int ready = ::poll(fds, count, timeoutMs);
        if (ready >= 0 || errno != EINTR) {
            return ready;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        timeoutMs = static_cast<int>(std::max<long long>(left, 0));
    }
}

} // namespace

TServerExchange::TServerExchange(std::string ip, std::int32_t port, std::string accessPassword,
                                 TExchangeTimings timings)
    : TWorkerThread("ServerExchange", {.ErrorLine = false}), Timings(timings) {
    Desc.IP = std::move(ip);
    Desc.Port = port;
    Desc.AccessPassword = std::move(accessPassword);
    Handler = [this](std::span<const std::uint8_t> content) {
        if (ProcessingPackage(content) == TPackageResult::Reset) {
            ResetSeen = true;
        }
    };
}

TServerExchange::~TServerExchange() {
    Stop();
}

// --- the window's side -------------------------------------------------------------------

TExchangeSnapshot TServerExchange::Snapshot() const {
    TExchangeSnapshot out;
    Snapshot(out);
    return out;
}

void TServerExchange::Snapshot(TExchangeSnapshot& out) const {
    std::lock_guard lock(ExchangeLock);
    out.State = Desc.State;
    out.GPRSGateCount = Desc.GPRSGateCount;
    out.GPRSGates.assign(Desc.GPRSGates.begin(), Desc.GPRSGates.end());
}

TExchangeProgress TServerExchange::Progress() const {
    std::lock_guard lock(ExchangeLock);
    return {Desc.State, Desc.GPRSGateCount, Desc.GPRSGates.size()};
}

std::optional<std::size_t> TServerExchange::PositionOf(std::int64_t idd) const {
    std::lock_guard lock(ExchangeLock);
    const auto found = GateIndex.find(idd);
    if (found == GateIndex.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool TServerExchange::IndexConsistent() const {
    std::lock_guard lock(ExchangeLock);
    if (GateIndex.size() != Desc.GPRSGates.size()) {
        return false;
    }
    for (std::size_t i = 0; i < Desc.GPRSGates.size(); ++i) {
        const std::int64_t idd = Desc.GPRSGates[i].IDD; // rows are packed: no reference
        const auto found = GateIndex.find(idd);
        if (found == GateIndex.end() || found->second != i) {
            return false;
        }
    }
    return true;
}

// --- the loop ----------------------------------------------------------------------------

void TServerExchange::SetState(std::uint8_t state) {
    std::lock_guard lock(ExchangeLock);
    if (Desc.State != state) {
        Desc.State = state;
        TreeChanged.store(true, std::memory_order_release);
    }
}

void TServerExchange::Begin() {
    InProgressFlag.store(true, std::memory_order_release);
}

void TServerExchange::Pass() {
    SetState(DescStateConnecting);
    if (!ConnectToServer(Socket, Desc.IP, Desc.Port)) {
        WaitForWake(Timings.RetryWaitMs);
        return;
    }
    if (!SendRequest(Socket, TRequestType::GateList)) {
        DisconnectFromServer(Socket);
        WaitForWake(Timings.RetryWaitMs);
        return;
    }
    SetState(DescStateRequested);
    ReceivePackage(Socket);
}

void TServerExchange::AfterFailedPass() {
    DisconnectFromServer(Socket);
    Package.Reset();
    WaitForWake(Timings.RetryWaitMs);
}

void TServerExchange::Finish() {
    DisconnectFromServer(Socket);
    InProgressFlag.store(false, std::memory_order_release);
}

bool TServerExchange::ConnectToServer(int& socket, const std::string& address, std::int32_t port) {
    socket = -1;
    sockaddr_in target{};
    if (port < 1 || port > 65535 ||
        !ParseAddress(address, static_cast<std::uint16_t>(port), target)) {
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (result < 0 && (errno == EINPROGRESS || errno == EINTR)) {
        // A connect in progress is waited for here rather than in blocking mode, so that
        // a stop never waits for the network.
        std::array<pollfd, 2> fds{pollfd{fd, POLLOUT, 0}, pollfd{WakeFd(), POLLIN, 0}};
        const int ready = PollFor(fds.data(), fds.size(), Timings.ConnectTimeoutMs);
        int error = 0;
        socklen_t length = sizeof error;
        if (ready > 0 && fds[0].revents != 0 && !Terminated() &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            result = 0;
        }
    }
    if (result != 0) {
        ::close(fd);
        return false;
    }
    socket = fd;
    return true;
}

void TServerExchange::DisconnectFromServer(int& socket) {
    if (socket < 0) {
        return;
    }
    // Blocking again for the close, as the socket was handed out; a close without linger
    // returns at once either way.
    SetNonBlocking(socket, false);
    ::close(socket);
    socket = -1;
}

bool TServerExchange::SendRequest(int socket, TRequestType type) {
    const auto content = RequestContent(type, Desc.AccessPassword);
    if (!content || !SendPackage(socket, *content)) {
        return false;
    }
    PingTime.store(Now() + SecondsToDays(PingSeconds), std::memory_order_release);
    return true;
}

int TServerExchange::PingWaitMs() {
    const TDateTime now = Now();
    const TDateTime due = PingDT();
    if (due - now > SecondsToDays(PingSeconds)) {
        // The clock went back: the ping is due one interval from now, not hours later.
        PingTime.store(now + SecondsToDays(PingSeconds), std::memory_order_release);
        return MaxWaitMs;
    }
    const double ms = std::ceil((due - now) * MilliSecondsPerDay);
    return ms <= 0 ? 0 : static_cast<int>(std::min<double>(ms, MaxWaitMs));
}

void TServerExchange::ReceivePackage(int& socket) {
    std::array<std::uint8_t, ReceiveSize> buffer;
    while (!Terminated()) {
        std::array<pollfd, 2> fds{pollfd{socket, POLLIN, 0}, pollfd{WakeFd(), POLLIN, 0}};
        const int ready = PollFor(fds.data(), fds.size(), PingWaitMs());
        if (Terminated()) {
            break;
        }
        if (ready > 0 && fds[1].revents != 0) {
            ConsumeWake(); // a wake that is not the stop must not keep the poll ready
        }
        if (ready > 0 && fds[0].revents != 0) {
            ssize_t n;
            do {
                n = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            if (n == 0) {
                break; // the server closed the connection
            }
            if (n < 0 && IsConnectionGone(errno)) {
                break;
            }
            if (n > 0 && !FeedBytes(std::span<const std::uint8_t>(buffer.data(),
                                                                  static_cast<std::size_t>(n)))) {
                break; // the list was reset: the next connection reloads every row
            }
        }
        // A ping that cannot be sent means the connection is gone; without this the loop
        // would find the ping due again at once and never wait.
        if (Now() >= PingDT() && !SendRequest(socket, TRequestType::Ping)) {
            break;
        }
    }
    DisconnectFromServer(socket);
    Package.Reset();
}

// --- the rows ----------------------------------------------------------------------------

void TServerExchange::ClearRows() {
    Desc.GPRSGates.clear();
    GateIndex.clear();
}

bool TServerExchange::FeedBytes(std::span<const std::uint8_t> bytes) {
    ResetSeen = false;
    for (const std::uint8_t b : bytes) {
        Package.Feed(b, Handler);
        if (ResetSeen) {
            Package.Reset();
            return false;
        }
    }
    return true;
}

TPackageResult TServerExchange::ProcessingPackage(std::span<const std::uint8_t> content) {
    PingTime.store(Now() + SecondsToDays(PingSeconds), std::memory_order_release);

    const auto view = SplitContent(content);
    if (!view || view->Header.Command != ReplyWord(TCommandCode::LogRequest) || Terminated()) {
        return TPackageResult::Ignored;
    }
    if (TByteReader(view->Data).LeAt<std::uint16_t>(0) != 1) {
        return TPackageResult::Ignored;
    }
    const auto message = DecodeGateRowMessage(view->Data);
    if (!message) {
        return TPackageResult::Ignored; // shorter than a row message
    }

    std::unique_lock lock(ExchangeLock);
    const std::size_t count = message->Count;
    Desc.GPRSGateCount = static_cast<std::int32_t>(count);
    const std::size_t held = Desc.GPRSGates.size();
    const std::int64_t idd = message->Row.IDD; // rows are packed: no reference to a field
    const auto found = GateIndex.find(idd);
    // More rows held than the server has, or a new number while as many are held: rows were
    // removed on the server, and which ones cannot be told from here. Holding on to them
    // would show gateways that no longer exist; the next connection brings the list afresh.
    const bool stale = held > count || (count > 0 && found == GateIndex.end() && held == count);
    if (stale) {
        ClearRows();
        Desc.GPRSGateCount = -1;
        TreeChanged.store(true, std::memory_order_release);
        GridChanged.store(true, std::memory_order_release);
        return TPackageResult::Reset;
    }
    TreeChanged.store(true, std::memory_order_release);
    if (count == 0) {
        return TPackageResult::Stored; // an empty list: nothing to store
    }
    if (found != GateIndex.end()) {
        Desc.GPRSGates[found->second] = message->Row;
    } else {
        // The index entry goes in first: if the row cannot be appended, the entry is
        // taken out again and the two never disagree.
        GateIndex.emplace(idd, held);
        try {
            Desc.GPRSGates.push_back(message->Row);
        } catch (...) {
            GateIndex.erase(idd);
            throw;
        }
    }
    lock.unlock();
    GridChanged.store(true, std::memory_order_release);
    return TPackageResult::Stored;
}

// --- entries -------------------------------------------------------------------------------

std::unique_ptr<TServerExchange> MakeServerEntry(std::string address, std::int32_t port,
                                                 std::string accessKey, TExchangeTimings timings) {
    return std::make_unique<TServerExchange>(std::move(address), port, std::move(accessKey),
                                             timings);
}

std::unique_ptr<TServerExchange> MakeLocalServerEntry(std::int32_t port, std::string accessKey,
                                                      TExchangeTimings timings) {
    return MakeServerEntry(std::string(LocalServerIP), port, std::move(accessKey), timings);
}

void StopServerExchanges(std::vector<std::unique_ptr<TServerExchange>>& entries) {
    // Every thread is told first, so that they all end together rather than one by one.
    for (const auto& entry : entries) {
        if (entry) {
            entry->Terminate();
        }
    }
    for (const auto& entry : entries) {
        if (entry) {
            entry->WaitFor();
        }
    }
    entries.clear();
}

} // namespace vexa
