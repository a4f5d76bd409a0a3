// Bounded socket steps of the reporter. Every wait is a poll() that also watches the
// thread's wake descriptor, which its stop makes readable; name resolution, which cannot be
// interrupted, runs on a thread of its own that the reporter stops waiting for when its limit
// passes.
#include "server/report/report_net.h"

#include "platform/socket.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vexa {
namespace {

using TSteady = std::chrono::steady_clock;

int MsLeft(TSteady::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TSteady::now()).count();
    // The result is capped at 24 hours so it always fits the int that poll() takes; a deadline
    // already past gives 0, so poll() returns at once.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 24LL * 3600 * 1000));
}

// Polls fd for `events` and the wake descriptor. >0 ready, 0 timed out, -1 woken or failed.
int PollWithWake(int fd, short events, int wakeFd, TSteady::time_point deadline, short& revents) {
    for (;;) {
        std::array<pollfd, 2> set{pollfd{fd, events, 0}, pollfd{wakeFd, POLLIN, 0}};
        // A negative wakeFd leaves only fd in the set, and then nothing can wake the wait early.
        const nfds_t count = wakeFd >= 0 ? 2 : 1;
        const int ready = ::poll(set.data(), count, MsLeft(deadline));
        // After an interrupted poll() the loop asks again with the time recomputed from the same
        // deadline, so signals never extend the wait.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A readable wake descriptor takes precedence over a ready fd, so a stop wins even when
        // data has arrived.
        if (ready < 0 || (count == 2 && set[1].revents != 0)) {
            return -1;
        }
        revents = set[0].revents;
        return ready;
    }
}

// The waiter and the detached resolver share this through a shared_ptr, so the resolver can still
// write here after the waiter has given up; Finished and Result are only touched under Mutex.
struct TResolveJob {
    std::mutex Mutex;
    std::condition_variable_any Done;
    bool Finished = false;
    std::optional<in_addr> Result;
};

} // namespace

std::optional<in_addr> ResolveHost(const std::string& host, std::chrono::milliseconds limit,
                                   std::stop_token stop) {
    in_addr literal{};
    // A dotted literal is returned without a thread and without looking at the stop token.
    if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) {
        return literal;
    }
    // 253 characters is the longest textual DNS name.
    if (host.empty() || host.size() > 253 || stop.stop_requested()) {
        return std::nullopt;
    }
    auto job = std::make_shared<TResolveJob>();
    // The thread holds its own copies of host and the job pointer, because the caller's values may
    // be gone before resolution finishes.
    std::thread([job, host] {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        std::optional<in_addr> last;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
            for (const addrinfo* a = list; a; a = a->ai_next) {
                if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
                    sockaddr_in address{};
                    std::memcpy(&address, a->ai_addr, sizeof address);
                    // Each IPv4 entry overwrites the previous one, so the last is kept.
                    last = address.sin_addr;
                }
            }
            ::freeaddrinfo(list);
        }
        {
            std::lock_guard lock(job->Mutex);
            job->Result = last;
            job->Finished = true;
        }
        job->Done.notify_all();
    }).detach();
    std::unique_lock lock(job->Mutex);
    // The wait ends when the resolver finishes, when limit passes or when stop is requested,
    // whichever comes first.
    job->Done.wait_for(lock, stop, limit, [&] { return job->Finished; });
    // Read under the lock: when the wait ended unfinished the result is nothing, even if the
    // thread finishes a moment later.
    return job->Finished ? job->Result : std::nullopt;
}

int ConnectWithTimeout(in_addr address, int port, int timeoutMs, int wakeFd) {
    const auto deadline = TSteady::now() + std::chrono::milliseconds(timeoutMs);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    target.sin_addr = address;
    int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    // A non-blocking connect normally reports EINPROGRESS; an immediate success leaves result 0
    // and skips the wait.
    if (result < 0 && errno == EINPROGRESS) {
        short revents = 0;
        if (PollWithWake(fd, POLLOUT, wakeFd, deadline, revents) > 0) {
            int error = 0;
            socklen_t length = sizeof error;
            // Writability alone does not mean success; SO_ERROR holds the outcome of the
            // connection attempt.
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                result = 0;
            }
        }
    }
    if (result != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TAnswerResult AwaitReportAnswer(int fd, const TAddressBytes& sentDestination,
                                const TAddressBytes& sentSource, int timeoutMs, int wakeFd) {
    const auto deadline = TSteady::now() + std::chrono::milliseconds(timeoutMs);
    // A fresh receiver per wait keeps bytes from an earlier exchange out of this answer.
    TPackage package;
    std::array<std::uint8_t, 1024> buffer{};
    for (;;) {
        short revents = 0;
        const int ready = PollWithWake(fd, POLLIN, wakeFd, deadline, revents);
        // Being woken to stop or a failing poll() is also reported as TimedOut.
        if (ready <= 0) {
            return TAnswerResult::TimedOut;
        }
        const long n = ReceiveBytes(fd, buffer);
        if (n == 0) {
            return TAnswerResult::Closed;
        }
        if (n < 0) {
            if (IsWouldBlock(errno)) {
                continue;
            }
            return TAnswerResult::Closed;
        }
        // Frames that are not the answer do not extend the wait, because the deadline stays fixed.
        if (FeedAnswerBytes(package, std::span(buffer.data(), static_cast<std::size_t>(n)),
                            sentDestination, sentSource)) {
            return TAnswerResult::Accepted;
        }
    }
}

bool DrainStaleInput(int fd) {
    std::array<std::uint8_t, 1024> buffer{};
    // Bounded: a peer that floods is read for at most this much per pass.
    for (int i = 0; i < 256; ++i) {
        const long n = ReceiveBytes(fd, buffer);
        if (n == 0) {
            return false;
        }
        if (n < 0) {
            // Would-block means everything has been read; other errors only end the connection
            // when IsConnectionGone says so.
            return IsWouldBlock(errno) || !IsConnectionGone(errno);
        }
    }
    // Reaching the cap keeps the connection even if more input is still waiting.
    return true;
}

} // namespace vexa
