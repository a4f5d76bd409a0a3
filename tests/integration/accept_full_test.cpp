// The accept threads in-process, with tables filled beyond what one process could hold in
// descriptors: a connection that finds no slot is closed and the operator sees why. Then
// the process itself out of descriptors, and a listener that is broken: neither may keep the
// thread busy.
#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/socket.h"
#include "server/core/language.h"
#include "server/core/operator_view.h"
#include "server/core/settings.h"
#include "server/net/accept_stream.h"
#include "server/net/listener.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"
#include "server/tls/tls_front.h"
#include "tests/support/loopback.h"
#include "tests/support/message_view.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tls_client.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace {

using namespace std::chrono_literals;

using test_support::TMessageView;

// The process at its open-file limit: the soft limit lowered and every free number below it
// taken, so that the next descriptor anybody asks for fails with EMFILE. Both undone when it
// goes.
class TDescriptorsExhausted {
  public:
    TDescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &Saved);
        rlimit lowered = Saved;
        lowered.rlim_cur = std::min<rlim_t>(Saved.rlim_cur, 1024);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (rlim_t i = 0; i < lowered.rlim_cur; ++i) {
            const int fd = OpenNull();
            if (fd < 0) {
                break;
            }
            Held.push_back(fd);
        }
    }
    ~TDescriptorsExhausted() { Release(); }
    TDescriptorsExhausted(const TDescriptorsExhausted&) = delete;
    TDescriptorsExhausted& operator=(const TDescriptorsExhausted&) = delete;

    // True when a new descriptor cannot be had.
    bool AtTheLimit() const {
        const int fd = OpenNull();
        if (fd >= 0) {
            ::close(fd);
            return false;
        }
        return errno == EMFILE;
    }
    void Release() {
        for (const int fd : Held) {
            ::close(fd);
        }
        Held.clear();
        ::setrlimit(RLIMIT_NOFILE, &Saved);
    }

  private:
    static int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

    rlimit Saved{};
    std::vector<int> Held;
};

// Passes of a thread over a second. A thread that rests between failed accepts makes about
// ten; one that spins makes thousands. It counts passes, not time: the second only frames
// the count.
std::uint64_t PassesInASecond(const TWorkerThread& thread) {
    const std::uint64_t before = thread.PassesRun();
    std::this_thread::sleep_for(1s);
    return thread.PassesRun() - before;
}

class AcceptFull : public ::testing::Test {
  protected:
    void SetUp() override {
        // The TLS front runs in this process here, as in the server, which ignores SIGPIPE
        // from its start: OpenSSL writes to a peer that may be gone.
        PrepareProcessForSockets();
        ResetTables();
        TSettings settings;
        settings.LngFileName = std::string(VEXA_SOURCE_DIR) + "/resources/Language/Russian.lng";
        PublishSettings(settings);
        SetView(&View);
        Listener = OpenListener(0, "127.0.0.1", true);
        ASSERT_GT(Listener, 0);
    }
    void TearDown() override {
        SetView(nullptr);
        CloseListener(Listener, 0);
        ResetTables(); // the made-up descriptors below are never closed
        PublishSettings(TSettings{});
    }
    // Occupies every slot with a made-up descriptor far above any real one.
    template <typename TFill>
    void FillAll(int count, TFill fill) {
        TTablesGuard guard;
        for (int slot = 0; slot < count; ++slot) {
            fill(slot, 2000000 + slot);
        }
    }
    std::string Expected(int number, const char* suffix) const {
        return GetMessage(CurrentSettings()->LngFileName, number) + suffix;
    }

    // Makes a socket while descriptors are plenty, then takes every free one and connects
    // it: the connection waits in the listener's backlog for the server to find a
    // descriptor. The exhaustion lasts as long as the returned holder.
    std::unique_ptr<TDescriptorsExhausted> ConnectAtTheLimit(test_support::TUniqueFd& socket) {
        // What the accept thread tells the operator when descriptors run out is a virtual
        // call and a language file: a sanitizer checks such a call's type once and needs a
        // descriptor for it, and the file is read once. Both happen here, while descriptors
        // are plenty (the text shown is blank, so the test still sees what the thread says).
        ::vexa::View().ShowStatus(PanelMessage, "");
        (void)Expected(58, "");
        sockaddr_in address{};
        socket.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto exhausted = std::make_unique<TDescriptorsExhausted>();
        if (!socket.Valid() ||
            !ParseAddress("127.0.0.1", static_cast<std::uint16_t>(LocalPort(Listener)), address) ||
            !exhausted->AtTheLimit() ||
            ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                0) {
            ADD_FAILURE() << "no connection waits at the descriptor limit";
        }
        return exhausted;
    }

    TMessageView View;
    int Listener = -1;
    std::atomic<int> Handed{0};
};

TEST_F(AcceptFull, GatewayTableFullClosesTheConnectionWithMessageNine) {
    const TDateTime later = Now() + SecondsToDays(600);
    FillAll(InSlotCount, [&](int slot, int fd) {
        SetInSocket(slot, fd);
        SocketsIn[slot].Use = true;
        SocketsIn[slot].TimeOut = later;
    });
    TAcceptInStream accept(Listener, [&](int, int) { ++Handed; });
    accept.Start();
    test_support::TUniqueFd peer =
        test_support::ConnectLoopback(static_cast<std::uint16_t>(LocalPort(Listener)));
    ASSERT_TRUE(peer.Valid());
    EXPECT_TRUE(test_support::WaitForEndOfStream(peer.Get(), 15s));
    EXPECT_EQ(View.Last(), Expected(9, ": 42000"));
    EXPECT_EQ(Handed.load(), 0);
    accept.Terminate();
    accept.WaitFor();
}

TEST_F(AcceptFull, ExpiredGatewaySlotIsTakenOver) {
    const TDateTime later = Now() + SecondsToDays(600);
    FillAll(InSlotCount, [&](int slot, int fd) {
        SetInSocket(slot, fd);
        SocketsIn[slot].Use = true;
        SocketsIn[slot].TimeOut = later;
    });
    {
        TTablesGuard guard;
        // Slot 5 expired; freeing it hands its (made-up) descriptor to the closer, so
        // give it a real one.
        auto [mine, other] = test_support::ConnectedPair();
        SetInSocket(5, mine.Release());
        SocketsIn[5].TimeOut = Now() - SecondsToDays(1);
    }
    std::atomic<int> handedSlot{-1};
    TAcceptInStream accept(Listener, [&](int slot, int) { handedSlot = slot; });
    accept.Start();
    test_support::TUniqueFd peer =
        test_support::ConnectLoopback(static_cast<std::uint16_t>(LocalPort(Listener)));
    EXPECT_TRUE(test_support::WaitUntil([&] { return handedSlot.load() == 5; }, 10s));
    accept.Terminate();
    accept.WaitFor();
    TTablesGuard guard;
    EXPECT_TRUE(SocketsIn[5].Pending);
    EXPECT_TRUE(SocketsIn[5].Use);
}

TEST_F(AcceptFull, ClientTableFullClosesTheConnectionWithMessageTen) {
    FillAll(OutSlotCount, [&](int slot, int fd) {
        SetOutSocket(slot, fd);
        SocketsOut[slot].Use = true;
    });
    TAcceptOutStream accept(Listener, [&](int, int) { ++Handed; });
    accept.Start();
    test_support::TUniqueFd peer =
        test_support::ConnectLoopback(static_cast<std::uint16_t>(LocalPort(Listener)));
    ASSERT_TRUE(peer.Valid());
    EXPECT_TRUE(test_support::WaitForEndOfStream(peer.Get(), 15s));
    EXPECT_EQ(View.Last(), Expected(10, ": 1"));
    EXPECT_EQ(Handed.load(), 0);
    accept.Terminate();
    accept.WaitFor();
}

// The TLS front places its clients as the client port does: with the client table full, a
// client that finished its handshake is closed and the operator sees why. A later one, once a
// slot is free, is handed over, and its bytes pass both ways through the relay's end; when
// the relay lets it go, the TLS client sees the end.
TEST_F(AcceptFull, TlsClientTableFullClosesTheClientAndALaterOneGetsIn) {
    test_support::TTempFolder folder("vexa-tls-full");
    const test_support::TTestCertificates certs = test_support::MakeTestCertificates(folder.Path());
    ASSERT_TRUE(certs.Made) << certs.Error;
    TTlsContextResult context = MakeTlsServerContext({certs.ServerCert, certs.ServerKey, {}});
    ASSERT_TRUE(context.Context) << context.Error;
    FillAll(OutSlotCount, [&](int slot, int fd) {
        SetOutSocket(slot, fd);
        SocketsOut[slot].Use = true;
    });
    std::atomic<int> relayEnd{-1};
    TTlsFront front(Listener, std::move(context.Context), [&](int, int fd) {
        relayEnd.store(fd);
        ++Handed;
    });
    front.Start();
    test_support::TTlsClients clients;
    const int port = LocalPort(Listener);

    test_support::TTlsConnection first = clients.Connect(port);
    ASSERT_TRUE(first.HandshakeDone) << first.Error;
    EXPECT_TRUE(test_support::WaitForEndOfStream(first.Client.Fd(), 15s));
    EXPECT_EQ(View.Last(), Expected(10, ": 1"));
    EXPECT_EQ(Handed.load(), 0);

    {
        TTablesGuard guard;
        InitOutSocket(5);
    }
    test_support::TTlsConnection second = clients.Connect(port);
    ASSERT_TRUE(second.HandshakeDone) << second.Error;
    ASSERT_TRUE(test_support::WaitUntil([&] { return Handed.load() == 1; }, 10s));
    test_support::TPeerConnection relay(test_support::TUniqueFd(relayEnd.load()));
    const test_support::TBytes up = {0x01, 0xFE, 0x00, 0x7F};
    const test_support::TBytes down = {0x26, 0x10, 0x02, 0x0D, 0x0A};
    ASSERT_TRUE(second.Client.Send(up));
    EXPECT_EQ(relay.Read(up.size(), 5s), up);
    ASSERT_TRUE(relay.Send(down));
    EXPECT_EQ(second.Client.Read(down.size(), 5s), down);
    relay.Close();
    EXPECT_TRUE(test_support::WaitForEndOfStream(second.Client.Fd(), 15s));
    front.Stop();
}

// When the relay lets a TLS client go, what it sent last still reaches a client that reads
// it late; a client that takes nothing at all is let go at the closing deadline.
TEST_F(AcceptFull, TlsClientGetsTheRelaysLastBytesOrIsLetGoWhenItTakesNothing) {
    test_support::TTempFolder folder("vexa-tls-close");
    const test_support::TTestCertificates certs = test_support::MakeTestCertificates(folder.Path());
    ASSERT_TRUE(certs.Made) << certs.Error;
    TTlsContextResult context = MakeTlsServerContext({certs.ServerCert, certs.ServerKey, {}});
    ASSERT_TRUE(context.Context) << context.Error;
    std::mutex lock;
    std::vector<int> relayEnds;
    TTlsFront front(Listener, std::move(context.Context), [&](int, int fd) {
        std::lock_guard guard(lock);
        relayEnds.push_back(fd);
    });
    // The front's sockets take the listener's send buffer, fixed: the kernel grows an unfixed
    // one while the peer takes nothing, without waking the writer, and the front's last try
    // after the relay's end then hands everything to the kernel and rightly lets the client go
    // at once, which leaves nothing held for the closing time to be shown on.
    const int sendBuffer = 64 * 1024;
    ASSERT_EQ(::setsockopt(Listener, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    front.Start();
    const std::int64_t openBefore = TlsClientsOpen.load();
    test_support::TTlsClients clients;
    const test_support::TTlsClientOptions smallWindow{.ReceiveBuffer = 8 * 1024};
    test_support::TTlsConnection late = clients.Connect(LocalPort(Listener), smallWindow);
    test_support::TTlsConnection never = clients.Connect(LocalPort(Listener), smallWindow);
    ASSERT_TRUE(late.HandshakeDone && never.HandshakeDone) << late.Error << never.Error;
    ASSERT_TRUE(test_support::WaitUntil(
        [&] {
            std::lock_guard guard(lock);
            return relayEnds.size() == 2;
        },
        10s));

    // Each relay end sends until the way to its reader has taken nothing for a second, then
    // lets go: what it sent fills every buffer on the way, the front's own included.
    std::vector<test_support::TBytes> sent(2);
    std::vector<std::chrono::steady_clock::time_point> closedAt(2);
    for (std::size_t i = 0; i < 2; ++i) {
        const int fd = relayEnds[i];
        const test_support::TBytes chunk(4096, static_cast<std::uint8_t>(0x41 + i));
        for (int round = 0; round < 4096; ++round) {
            pollfd room{fd, POLLOUT, 0};
            if (::poll(&room, 1, 1000) != 1) {
                break;
            }
            const long n = SendBytes(fd, chunk);
            if (n <= 0 && !IsWouldBlock(errno)) {
                break;
            }
            sent[i].insert(sent[i].end(), chunk.begin(), chunk.begin() + std::max(0L, n));
        }
        ::close(fd);
        closedAt[i] = std::chrono::steady_clock::now();
    }
    ASSERT_GT(sent[0].size(), 64u * 1024) << "the way to the reader held too little to matter";

    std::this_thread::sleep_for(2s);
    // Which relay end belongs to which client is the accept order; both are alike but for
    // their byte, so the late reader takes whichever is its own.
    const test_support::TCloseResult got = late.Client.ReadUntilClosed(30s);
    EXPECT_TRUE(got.Closed);
    const bool first = !got.Bytes.empty() && got.Bytes[0] == 0x41;
    EXPECT_TRUE(got.Bytes == sent[first ? 0 : 1])
        << "got " << got.Bytes.size() << " bytes of " << sent[first ? 0 : 1].size();

    // The one that never reads: still held while its closing time runs from its own relay
    // end's close (the first end closed seconds before the second), gone after it and the
    // sweep that follows.
    const auto neverClosed = closedAt[first ? 1 : 0];
    if (std::chrono::steady_clock::now() - neverClosed < TTlsFront::ClosingTime - 1s) {
        EXPECT_EQ(TlsClientsOpen.load(), openBefore + 1);
    }
    EXPECT_TRUE(test_support::WaitUntil([&] { return TlsClientsOpen.load() == openBefore; },
                                        TTlsFront::ClosingTime + 5s))
        << TlsClientsOpen.load() - openBefore << " TLS connections still open";
    EXPECT_GE(std::chrono::steady_clock::now() - neverClosed, TTlsFront::ClosingTime)
        << "let go before its closing time";
    front.Stop();
}

// With no silent pending connection to close, nothing can make room: the thread rests.
TEST_F(AcceptFull, OutOfDescriptorsTheListenerRestsAndTakesTheConnectionLater) {
    std::atomic<int> handed{0};
    TAcceptInStream accept(Listener, [&](int slot, int fd) {
        ::shutdown(fd, SHUT_RDWR); // the peer need not wait for anything
        {
            // As identification leaves it: not a pending connection that could make room.
            TTablesGuard guard;
            SocketsIn[slot].Pending = false;
        }
        ++handed;
    });
    accept.Start();
    // A first connection takes the whole accept path while descriptors are plenty: the
    // sanitizers check each kind of call once, and that check needs a descriptor of its own.
    test_support::TUniqueFd first =
        test_support::ConnectLoopback(static_cast<std::uint16_t>(LocalPort(Listener)));
    ASSERT_TRUE(test_support::WaitUntil([&] { return handed.load() == 1; }, 10s));
    ASSERT_GT(accept.PassesRun(), 0u);
    test_support::TUniqueFd second;
    auto exhausted = ConnectAtTheLimit(second);
    const std::uint64_t refusedBefore = AcceptsRefused.load();
    const std::uint64_t passes = PassesInASecond(accept);
    const int handedMeanwhile = handed.load();
    const std::string told = View.Last();
    const std::uint64_t refused = AcceptsRefused.load() - refusedBefore;
    // Checked with descriptors back: a failing check needs some to say why.
    exhausted.reset();
    EXPECT_LE(passes, 40u) << "the accept thread spins while accept fails with EMFILE";
    EXPECT_EQ(handedMeanwhile, 1);
    EXPECT_EQ(told, Expected(58, ""));
    EXPECT_GT(refused, 0u);

    // The connection waited in the backlog and is taken once descriptors are free again.
    EXPECT_TRUE(test_support::WaitUntil([&] { return handed.load() == 2; }, 10s));
    accept.Stop();
}

// Out of descriptors with pending connections: the oldest that has sent nothing is closed
// and the waiting connection taken at once; one that has sent bytes (unread here, as no
// registration listener runs) stays, though it is older. Nothing spins meanwhile.
TEST_F(AcceptFull, OutOfDescriptorsTheOldestSilentPendingConnectionMakesWay) {
    std::atomic<int> handed{0};
    TAcceptInStream accept(Listener, [&](int, int) { ++handed; });
    accept.Start();
    const auto port = static_cast<std::uint16_t>(LocalPort(Listener));
    test_support::TUniqueFd spoke = test_support::ConnectLoopback(port);
    const std::uint8_t bytes[] = {0x01, 0x02, 0x03};
    ASSERT_TRUE(test_support::SendAll(spoke.Get(), bytes));
    ASSERT_TRUE(test_support::WaitUntil([&] { return handed.load() == 1; }, 10s));
    test_support::TUniqueFd silent = test_support::ConnectLoopback(port);
    ASSERT_TRUE(test_support::WaitUntil([&] { return handed.load() == 2; }, 10s));
    test_support::TUniqueFd waiting;
    auto exhausted = ConnectAtTheLimit(waiting);
    const bool taken = test_support::WaitUntil([&] { return handed.load() == 3; }, 10s);
    const bool silentClosed = test_support::ClosedByPeer(silent.Get());
    const bool spokeClosed = test_support::ClosedByPeer(spoke.Get());
    const std::uint64_t passes = PassesInASecond(accept);
    exhausted.reset();
    EXPECT_TRUE(taken) << "the waiting connection stayed in the backlog";
    EXPECT_TRUE(silentClosed) << "the silent pending connection was not closed";
    EXPECT_FALSE(spokeClosed) << "the connection that sent bytes was closed";
    EXPECT_LE(passes, 40u) << "the accept thread spins while descriptors are short";
    accept.Stop();
    // The closed connection's slot was freed: the other two are what is left pending.
    TTablesGuard guard;
    int pending = 0;
    for (int slot = 0; slot < InSlotCount; ++slot) {
        pending += SocketsIn[slot].Use && SocketsIn[slot].Pending ? 1 : 0;
    }
    EXPECT_EQ(pending, 2);
}

TEST_F(AcceptFull, ABrokenListenerIsReportedOnceAndLeftAlone) {
    // A socket that does not listen: every accept fails with EINVAL, and a wait on it
    // reports it at once, again and again.
    test_support::TUniqueFd notListening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(notListening.Valid());
    TakeErrorText();
    TAcceptOutStream accept(notListening.Get(), [&](int, int) { ++Handed; });
    accept.Start();
    const std::uint64_t passes = PassesInASecond(accept);
    accept.Stop();
    EXPECT_LE(passes, 10u) << "the accept thread spins on a listener that cannot accept";
    const std::string errors = TakeErrorText();
    EXPECT_NE(errors.find("]: AcceptOutStream Error\r\n"), std::string::npos);
    EXPECT_EQ(errors.find("Error", errors.find("Error") + 1), std::string::npos)
        << "one line, not one a pass: " << errors;
    EXPECT_EQ(Handed.load(), 0);
}

} // namespace
} // namespace vexa
