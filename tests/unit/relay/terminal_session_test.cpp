// The terminal's core operations on real sockets: which slot carries the Terminal flag as
// the operator opens, moves and closes the terminal, what reaches the gateway for a typed
// line and for the command-mode request, and that the typed text waits behind bytes already
// queued for the gateway instead of cutting into them.
#include "platform/clock.h"
#include "platform/socket.h"
#include "server/core/operator_view.h"
#include "server/core/settings.h"
#include "server/net/taps.h"
#include "server/relay/connection_output.h"
#include "server/relay/gateway_slots.h"
#include "server/relay/terminal_session.h"
#include "server/tables/tables.h"
#include "tests/support/bytes.h"
#include "tests/support/served_slot.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using test_support::TBytes;

TBytes BytesOf(std::string_view text) {
    return TBytes(text.begin(), text.end());
}

TEST(TerminalTexts, ParseCaptionCommandModeAndLines) {
    const struct {
        const char* Text;
        std::optional<std::int64_t> Number;
    } numbers[] = {
        {"12345678", 0x12345678},
        {"0001A2b3", 0x1A2B3},
        {"FFFFFFFF", 0xFFFFFFFFll},
        {"90020000", 0x90020000},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"-1", std::nullopt},
        {"12 34", std::nullopt},
        {"0x12", std::nullopt},
        {"1234567G", std::nullopt},
        {"8000000000000000", std::nullopt},
        {"12345678901234567", std::nullopt},
    };
    for (const auto& c : numbers) {
        EXPECT_EQ(ParseGatewayText(c.Text), c.Number) << '"' << c.Text << '"';
    }
    EXPECT_EQ(TerminalCaption(0x1a2b3), "0001A2B3");
    EXPECT_EQ(TerminalCaption(0x90020000), "90020000");

    const struct {
        int Ver;
        std::optional<std::string_view> Text;
    } modes[] = {
        {0, "***COMMIT CONFIG***"},
        {4, "***COMMIT CONFIG***"},
        {9, "***COMMIT CONFIG***"},
        {10, "+++"},
        {12, "+++"},
        {19, "+++"},
        {20, std::nullopt},
        {21, std::nullopt},
        {31, std::nullopt},
        {91, std::nullopt},
    };
    for (const auto& c : modes) {
        EXPECT_EQ(CommandModeText(c.Ver), c.Text) << c.Ver;
    }

    EXPECT_EQ(LastInputLine(""), std::nullopt);
    EXPECT_EQ(LastInputLine("AT"), std::optional<std::string_view>("AT"));
    EXPECT_EQ(LastInputLine("AT\nATI"), std::optional<std::string_view>("ATI"));
    EXPECT_EQ(LastInputLine("AT\r\nAT+CSQ"), std::optional<std::string_view>("AT+CSQ"));
    // After an Enter the input ends in a line break: its last line is empty (a bare CR).
    EXPECT_EQ(LastInputLine("AT\n"), std::optional<std::string_view>(""));

    EXPECT_EQ(OperatorLine("+++", EncodeDateTime({2024, 3, 5, 9, 8, 7, 0})), "<- 09:08:07: +++");
}

// Gateway slots whose connections are socket pairs: the test reads what the gateway gets.
class TerminalSession : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetTables();
        ResetOutputs();
        InstallOutputHooks();
        OutputLimit.store(64u << 20);
        SetView(&Recorder);
    }
    void TearDown() override {
        SetView(nullptr);
        for (const int fd : Peers) {
            ::close(fd);
        }
        {
            TTablesGuard guard;
            for (int slot = 0; slot < 16; ++slot) {
                InitInSocket(slot);
            }
        }
        FlushSocketCloser();
        ResetOutputs();
        SetTablesSender(nullptr);
    }

    // A connected gateway of type ver in slot; returns the gateway's end of the connection.
    int AddGateway(int slot, std::int64_t idd, int ver, int sendBuffer = 0) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        if (sendBuffer > 0) {
            ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
            ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &sendBuffer, sizeof sendBuffer);
        }
        Peers.push_back(fds[1]);
        test_support::ServeGatewaySlot(slot, idd, ver, fds[0]);
        return fds[1];
    }
    static bool Flag(int slot) {
        TTablesGuard guard;
        return SocketsIn[static_cast<std::size_t>(slot)].Terminal;
    }
    // What the gateway has been sent so far, running the output writer's rounds.
    static TBytes Received(int peer) {
        TBytes got;
        for (int round = 0; round < 50; ++round) {
            {
                TTablesGuard guard;
                FlushOutputsForTest();
            }
            std::uint8_t buffer[65536];
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                got.insert(got.end(), buffer, buffer + n);
                round = 0;
            } else if (QueuedBytes() == 0) {
                break;
            }
        }
        return got;
    }

    struct TRecorder final : TNullView {
        void CloseTerminal() override { ++Closes; }
        int Closes = 0; // called with TablesLock held, read with it held
    } Recorder;
    std::vector<int> Peers;
};

TEST_F(TerminalSession, OpenMovesTheFlagAndAGatewayNotConnectedChangesNothing) {
    AddGateway(2, 0x1000000A, 12);
    AddGateway(3, 0x1000000B, 4);
    TTerminalSession terminal;

    EXPECT_FALSE(terminal.Open(0x1000000C)) << "not connected";
    EXPECT_FALSE(terminal.IsOpen());
    EXPECT_FALSE(Flag(2) || Flag(3));

    ASSERT_TRUE(terminal.Open(0x1000000A));
    EXPECT_TRUE(terminal.IsOpen());
    EXPECT_TRUE(Flag(2));
    terminal.Lines().Add("a line of A");

    // A failed open keeps the terminal where it is, lines included.
    EXPECT_FALSE(terminal.Open(0x1000000C));
    EXPECT_TRUE(Flag(2));
    EXPECT_EQ(terminal.Lines().Waiting(), 1u);
    EXPECT_EQ(terminal.Gateway(), 0x1000000A);

    // Moving to B clears A's flag and drops A's waiting lines.
    ASSERT_TRUE(terminal.Open(0x1000000B));
    EXPECT_FALSE(Flag(2));
    EXPECT_TRUE(Flag(3));
    EXPECT_EQ(terminal.Lines().Waiting(), 0u);
    EXPECT_EQ(terminal.Gateway(), 0x1000000B);

    terminal.Close();
    EXPECT_FALSE(Flag(3));
    EXPECT_FALSE(terminal.IsOpen());
}

TEST_F(TerminalSession, AFreedSlotEndsTheSessionAndItsSuccessorGetsNothing) {
    AddGateway(4, 0x20000001, 12);
    TTerminalSession terminal;
    ASSERT_TRUE(terminal.Open(0x20000001));
    {
        TTablesGuard guard;
        InitInSocket(4);
        EXPECT_EQ(Recorder.Closes, 1) << "the view is told to close the window";
        EXPECT_FALSE(SocketsIn[4].Terminal);
    }
    EXPECT_FALSE(terminal.IsOpen());

    // The same gateway comes back into the same slot: the ended terminal does not follow it
    // and sends it nothing.
    const int peer = AddGateway(4, 0x20000001, 12);
    EXPECT_FALSE(terminal.IsOpen());
    EXPECT_EQ(terminal.SendLine("AT"), std::nullopt);
    EXPECT_EQ(terminal.CommandMode(), std::nullopt);
    EXPECT_TRUE(Received(peer).empty());
    terminal.Close();
    EXPECT_EQ(Recorder.Closes, 1);
}

TEST_F(TerminalSession, TypedLineIsTheLastLineWithACarriageReturnInCodePage1251) {
    const int peer = AddGateway(5, 0x30000001, 12);
    TFixedClock clock(EncodeDateTime({2024, 3, 5, 10, 20, 30, 0}));
    SetClock(&clock);
    TTerminalSession terminal;
    ASSERT_TRUE(terminal.Open(0x30000001));

    EXPECT_EQ(terminal.SendLine(""), std::nullopt) << "an empty input sends nothing";
    EXPECT_TRUE(Received(peer).empty());

    EXPECT_EQ(terminal.SendLine("AT\nAT+Привет"), "<- 10:20:30: AT+Привет");
    TBytes expected = BytesOf("AT+");
    expected.insert(expected.end(), {0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2, 0x0D});
    EXPECT_EQ(Received(peer), expected);

    // An input that ends in a line break sends a bare carriage return.
    EXPECT_EQ(terminal.SendLine("AT\n"), "<- 10:20:30: ");
    EXPECT_EQ(Received(peer), TBytes{0x0D});
    SetClock(nullptr);
}

TEST_F(TerminalSession, CommandModeByTypeCode) {
    const struct {
        int Ver;
        const char* Sent; // nullptr: nothing
    } cases[] = {
        {9, "***COMMIT CONFIG***"},
        {10, "+++"},
        {12, "+++"},
        {19, "+++"},
        {20, nullptr},
        {31, nullptr},
    };
    int slot = 6;
    for (const auto& c : cases) {
        const std::int64_t idd = 0x40000000 + c.Ver;
        const int peer = AddGateway(slot++, idd, c.Ver);
        TTerminalSession terminal;
        ASSERT_TRUE(terminal.Open(idd));
        const auto line = terminal.CommandMode();
        const TBytes got = Received(peer);
        if (c.Sent) {
            ASSERT_TRUE(line.has_value()) << c.Ver;
            EXPECT_TRUE(line->ends_with(std::string(": ") + c.Sent)) << *line;
            EXPECT_EQ(got, BytesOf(c.Sent)) << "type " << c.Ver << ": no carriage return";
        } else {
            EXPECT_EQ(line, std::nullopt) << c.Ver;
            EXPECT_TRUE(got.empty()) << c.Ver;
        }
    }
}

TEST_F(TerminalSession, TypedTextWaitsBehindWhatIsQueuedForTheGateway) {
    const int peer = AddGateway(1, 0x50000001, 12, 16 * 1024);
    TTerminalSession terminal;
    ASSERT_TRUE(terminal.Open(0x50000001));
    // More than the socket takes: the rest waits in the gateway's output queue.
    TBytes bulk(256 * 1024);
    for (std::size_t i = 0; i < bulk.size(); ++i) {
        bulk[i] = static_cast<std::uint8_t>('a' + i % 26);
    }
    {
        TTablesGuard guard;
        ASSERT_NE(SendToGatewaySlot(1, bulk), TSendOutcome::Sent);
    }
    ASSERT_GT(QueuedBytes(), 0u);
    ASSERT_TRUE(terminal.SendLine("ATZ").has_value());

    TBytes expected = bulk;
    expected.insert(expected.end(), {'A', 'T', 'Z', 0x0D});
    const TBytes got = Received(peer);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the typed text cut into the queued bytes";
}

} // namespace
} // namespace vexa
