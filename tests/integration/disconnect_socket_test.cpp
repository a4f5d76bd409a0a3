// DisconnectSocket over real loopback TCP: the caller gets control back at once, the peer
// sees our side end at once, and the descriptor is closed when the peer goes away or at the
// latest about ten seconds later, however long the peer keeps sending.
#include "platform/socket.h"
#include "tests/support/loopback.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::TUniqueFd;
using test_support::WaitUntil;

// The descriptor number still names the same open socket. A closed number can be reused
// by any open, so the socket's identity ("socket:[inode]") is compared, and it is read from
// /proc rather than through the descriptor: the closer thread owns the descriptor, and
// touching it from here (fcntl, fstat) would race with its close.
struct TOpenFile {
    int Fd;
    std::string Identity;
    explicit TOpenFile(int fd) : Fd(fd), Identity(LinkOf(fd)) {}
    bool StillOpen() const { return !Identity.empty() && LinkOf(Fd) == Identity; }

    static std::string LinkOf(int fd) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        char target[256] = {};
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
    }
};

// Hands fd to DisconnectSocket and returns how long the call took.
Clock::duration TimedDisconnect(int fd) {
    const auto start = Clock::now();
    DisconnectSocket(fd);
    return Clock::now() - start;
}

TEST(DisconnectSocket, PeerThatKeepsSendingIsCutOffAfterAboutTenSeconds) {
    auto [peer, ours] = test_support::ConnectedPair();
    ASSERT_TRUE(peer.Valid() && ours.Valid());

    const int fd = ours.Release();
    const TOpenFile file(fd);
    ASSERT_TRUE(file.StillOpen());

    // The peer sends every 100 ms until its sends fail (we closed with linger 0) or 15 s
    // have passed, and notes when it reads the end of our stream.
    std::atomic<bool> peerSawEnd{false};
    std::atomic<bool> peerSendFailed{false};
    // From here on every path reaches the join below: EXPECT only.
    std::thread sender([&, fd = peer.Get()] {
        const std::uint8_t block[32] = {0x55};
        for (int i = 0; i < 150; ++i) {
            if (::send(fd, block, sizeof block, MSG_NOSIGNAL) < 0) {
                peerSendFailed = true;
                return;
            }
            if (peerSawEnd) {
                std::this_thread::sleep_for(100ms);
            } else if (test_support::WaitReadable(fd, 100ms)) {
                std::uint8_t byte = 0;
                if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) {
                    peerSawEnd = true;
                }
            }
        }
    });

    // Some unread data is waiting when we hand it over.
    EXPECT_TRUE(WaitUntil(
        [fd] {
            int unread = 0;
            return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
        },
        3s));

    const auto start = Clock::now();
    // A behavioural bound on a call that must not wait for the peer, not a speed figure.
    EXPECT_LT(TimedDisconnect(fd), 200ms);
    EXPECT_TRUE(WaitUntil([&] { return peerSawEnd.load(); }, 3s));

    // The peer is still sending, so the descriptor is still being drained a second later...
    std::this_thread::sleep_until(start + 1s);
    EXPECT_TRUE(file.StillOpen());
    // ...and closed, with a reset the peer notices, once the drain time is over.
    const auto closeLimit =
        std::chrono::duration_cast<std::chrono::milliseconds>(13s - (Clock::now() - start));
    EXPECT_TRUE(WaitUntil([&] { return !file.StillOpen(); }, closeLimit));
    EXPECT_TRUE(WaitUntil([&] { return peerSendFailed.load(); }, 3s));
    sender.join();
}

TEST(DisconnectSocket, PeerThatClosesIsClosedWellBeforeTheDeadline) {
    auto [peer, ours] = test_support::ConnectedPair();
    ASSERT_TRUE(peer.Valid() && ours.Valid());
    const std::uint8_t unread[100] = {1};
    ASSERT_TRUE(test_support::SendAll(peer.Get(), unread));

    const int fd = ours.Release();
    const TOpenFile file(fd);
    const auto start = Clock::now();
    EXPECT_LT(TimedDisconnect(fd), 200ms);
    EXPECT_TRUE(test_support::WaitForEndOfStream(peer.Get(), 3s));
    peer.Reset();

    EXPECT_TRUE(WaitUntil([&] { return !file.StillOpen(); }, 5s));
    EXPECT_LT(Clock::now() - start, 5s);
    // Nothing is left, so a flush returns at once (bounded here in case it does not).
    auto flushed = std::async(std::launch::async, [] { FlushSocketCloser(); });
    EXPECT_EQ(flushed.wait_for(5s), std::future_status::ready);
}

TEST(DisconnectSocket, ManyConnectionsClosingInAnyOrderAreEachClosed) {
    constexpr int Connections = 20;
    std::vector<TUniqueFd> peers;
    std::vector<TOpenFile> files;
    for (int i = 0; i < Connections; ++i) {
        auto [peer, ours] = test_support::ConnectedPair();
        ASSERT_TRUE(peer.Valid() && ours.Valid());
        peers.push_back(std::move(peer));
        files.emplace_back(ours.Get());
        DisconnectSocket(ours.Release());
    }
    // Peers go away in reverse order, one by one; each closes exactly its own descriptor.
    for (int i = Connections - 1; i >= 0; --i) {
        ASSERT_TRUE(test_support::WaitForEndOfStream(peers[i].Get(), 3s)) << i;
        peers[i].Reset();
        EXPECT_TRUE(WaitUntil([&] { return !files[i].StillOpen(); }, 5s)) << i;
        if (i > 0) {
            EXPECT_TRUE(files[i - 1].StillOpen()) << i - 1;
        }
    }
    auto flushed = std::async(std::launch::async, [] { FlushSocketCloser(); });
    EXPECT_EQ(flushed.wait_for(5s), std::future_status::ready);
}

} // namespace
} // namespace vexa
