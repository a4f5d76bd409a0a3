// The reporter thread against a fake central server on loopback: what each pass sends, when
// the connection is kept or closed and reconnected, the reserve host, stopping in the
// middle of a wait, and the schedule of reports and keep-alives.
#include "platform/file_util.h"
#include "platform/paths.h"
#include "report_fakes.h"
#include "server/core/settings.h"
#include "server/report/send_info.h"
#include "server/tables/tables.h"
#include "tests/support/bytes.h"
#include "tests/support/temp_folder.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>

namespace vexa {
namespace {

using test_support::TBytes;

using namespace std::chrono_literals;
using test::ReadReporterMessage;
using test::TFrameReader;
using test_support::TUniqueFd;

// Loopback is where the fake server listens, so it is the destination in every header. External is
// what the default lookup returns, so it is every source.
const TAddressBytes Loopback = {127, 0, 0, 1};
const TAddressBytes External = {203, 0, 113, 7};
const std::string Code = "FEDCBA9876543210FEDCBA9876543210";

// NextPass is 60 s after the actual start, not after the due time, so the 1 ms lateness adds up.
// Pass 15 starts 900 s + 15 ms after the first report, the first pass past the 900 s report
// period; pass 14 is at 840 s + 14 ms.
TEST(PassSchedule, FirstPassReportsThenFourteenKeepAlivesThenAReport) {
    TPassSchedule schedule(60s, 900s);
    auto now = std::chrono::steady_clock::time_point{} + 1000h;
    EXPECT_TRUE(schedule.BeginPass(now));
    for (int pass = 1; pass <= 15; ++pass) {
        EXPECT_EQ(schedule.NextPass(), now + 60s);
        // Every pass starts a little after it was due, as a real wait ends.
        now = schedule.NextPass() + 1ms;
        EXPECT_EQ(schedule.BeginPass(now), pass == 15) << pass;
    }
}

class SendInfoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Listener = test_support::ListenLoopback();
        ASSERT_TRUE(Listener.Fd.Valid());
        Config.PrimaryHost = "127.0.0.1";
        Config.Port = Listener.Port;
        Config.InstallationCode = Code;
        Stats.Online = 4;
        Stats.Clients = 2;
        Stats.Total = 11;
        Stats.Days = {0, 1, 2, 3, 4};
        Stats.Assembly = 7;
        Stats.Port = 10000;
    }

    // PassMs is the gap between passes, and AnswerMs is how long a sent report waits for its
    // answer before the connection is closed.
    static TReportTimings Timings(int passMs, int answerMs) {
        TReportTimings timings;
        timings.PassMs = passMs;
        timings.ReportMs = 3600000; // only the first pass reports
        timings.AnswerMs = answerMs;
        return timings;
    }

    // The collect callback runs on the reporter's thread and counts its calls, so tests can show
    // that statistics are gathered only for reports.
    std::unique_ptr<ThSendInfo> Start(const TReportTimings& timings,
                                      ThSendInfo::TLookup lookup = {}) {
        if (!lookup) {
            lookup = [](std::stop_token) { return std::string("203.0.113.7"); };
        }
        auto reporter = std::make_unique<ThSendInfo>(
            Config, timings,
            [this] {
                Collects.fetch_add(1);
                return Stats;
            },
            std::move(lookup));
        reporter->Start();
        return reporter;
    }

    TUniqueFd Accept() { return test_support::AcceptWithDeadline(Listener.Fd.Get(), 10s); }

    // The poll uses a zero timeout, so it is true only if a further connection is already waiting;
    // tests use it to show the reporter opened no second connection.
    bool ConnectionPending() { return test_support::WaitReadable(Listener.Fd.Get(), 0ms); }

    // Sends one framed answer. The default command is the accepted one, so a test passes other
    // addresses or commands to get a rejected answer.
    static void Answer(int fd, TAddressBytes destination, TAddressBytes source,
                       std::uint16_t command = 0x8005) {
        TExchangeHeader header;
        header.Destination = destination;
        header.Source = source;
        header.Command = command;
        const TBytes data = {0};
        header.Length = 1;
        ASSERT_TRUE(test_support::SendAll(fd, BuildPackage(BuildContent(header, data))));
    }

    // The next message on the connection, read back; fails the test when none comes.
    static test::TReporterMessage NextMessage(TFrameReader& reader) {
        // On failure, an empty message is returned after ADD_FAILURE, so the calling test goes on
        // and fails in its own checks instead of stopping here.
        const auto frame = reader.Next(10s);
        if (!frame) {
            ADD_FAILURE() << "no message";
            return {};
        }
        const auto message = ReadReporterMessage(*frame);
        if (!message) {
            ADD_FAILURE() << "unreadable message";
            return {};
        }
        EXPECT_TRUE(message->Complete);
        EXPECT_EQ(message->Code, Code);
        EXPECT_EQ(message->Header.Length, message->DataSize + 1);
        return *message;
    }

    test_support::TLoopbackListener Listener;
    TReportConfig Config;
    TReportStatistics Stats;
    // Atomic because the collect callback writes it from the reporter thread while the test reads
    // it.
    std::atomic<int> Collects{0};
};

TEST_F(SendInfoTest, FirstPassReportsThenKeepAlivesOnTheAnsweredConnection) {
    auto reporter = Start(Timings(200, 5000));
    const TUniqueFd connection = Accept();
    ASSERT_TRUE(connection.Valid());
    TFrameReader reader(connection.Get());

    const auto report = NextMessage(reader);
    EXPECT_EQ(report.Header.Command, 0x0005);
    EXPECT_EQ(report.Header.Destination, Loopback);
    EXPECT_EQ(report.Header.Source, External);
    ASSERT_EQ(report.Parameters.size(), 10u);
    // Index 8 is the version text and is compared as a string below; its 0 is never checked.
    const std::int64_t values[] = {4, 2, 11, 0, 1, 2, 3, 4, 0, 10000};
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(report.Parameters[i].pID, static_cast<std::int32_t>(i));
        if (i != 8) {
            EXPECT_EQ(report.Parameters[i].pInt64Value, values[i]) << i;
        }
    }
    EXPECT_EQ(report.Parameters[8].pStringValue, "2.10 Сборка: 7");
    Answer(connection.Get(), External, Loopback);

    for (int i = 0; i < 2; ++i) {
        const auto keepAlive = NextMessage(reader);
        EXPECT_EQ(keepAlive.Header.Command, 0xFFFF);
        EXPECT_EQ(keepAlive.Header.Destination, Loopback);
        EXPECT_EQ(keepAlive.Header.Source, External);
        // One byte 1, one count byte, and two bytes for each code character.
        EXPECT_EQ(keepAlive.DataSize, 1u + 1u + 2u * Code.size());
    }
    EXPECT_EQ(reporter->AnsweredReports(), 1u);
    // Two keep-alives went by and statistics were still collected once: only the report collects.
    EXPECT_EQ(Collects.load(), 1);
    EXPECT_FALSE(ConnectionPending());

    reporter->Stop();
    // After Stop the reporter has closed the socket, so the reader sees end of stream instead of a
    // frame.
    EXPECT_FALSE(reader.Next(10s));
    EXPECT_TRUE(reader.PeerClosed());
}

// A rejected answer, or silence past AnswerMs (500 ms), closes the connection. The next pass (300
// ms) connects again and sends a keep-alive, not a report, because ReportMs is an hour;
// AnsweredReports stays 0.
TEST_F(SendInfoTest, UnacceptedAnswerClosesAndTheNextPassReconnects) {
    struct TCase {
        const char* Name;
        bool Answered;
        TAddressBytes Destination;
        TAddressBytes Source;
        std::uint16_t Command;
    };
    const TCase cases[] = {
        {"wrong destination", true, {203, 0, 113, 8}, Loopback, 0x8005},
        {"wrong source", true, External, {127, 0, 0, 2}, 0x8005},
        {"wrong command", true, External, Loopback, 0x8006},
        {"no answer", false, {}, {}, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts its own reporter on the same listener and stops it at the end, so the
        // next case's Accept gets that case's connection.
        auto reporter = Start(Timings(300, 500));
        const TUniqueFd first = Accept();
        ASSERT_TRUE(first.Valid());
        TFrameReader reader(first.Get());
        EXPECT_EQ(NextMessage(reader).Header.Command, 0x0005);
        if (c.Answered) {
            Answer(first.Get(), c.Destination, c.Source, c.Command);
        }
        // Nothing more comes on this connection: the reporter closes it.
        EXPECT_FALSE(reader.Next(10s));
        EXPECT_TRUE(reader.PeerClosed());

        const TUniqueFd second = Accept();
        ASSERT_TRUE(second.Valid());
        TFrameReader again(second.Get());
        EXPECT_EQ(NextMessage(again).Header.Command, 0xFFFF);
        EXPECT_EQ(reporter->AnsweredReports(), 0u);
        reporter->Stop();
    }
}

// The bytes go to the reserve host, but the header still names the primary. The answer must
// therefore mirror the primary's address to be accepted.
TEST_F(SendInfoTest, ReserveHostIsUsedWhenThePrimaryRefusesButTheHeaderNamesThePrimary) {
    // Nothing listens on 127.0.0.2: the primary refuses and the reserve host answers.
    Config.PrimaryHost = "127.0.0.2";
    Config.ReserveHost = "127.0.0.1";
    auto reporter = Start(Timings(300, 5000));
    const TUniqueFd connection = Accept();
    ASSERT_TRUE(connection.Valid());
    TFrameReader reader(connection.Get());
    const auto report = NextMessage(reader);
    const TAddressBytes primary = {127, 0, 0, 2};
    EXPECT_EQ(report.Header.Destination, primary);
    Answer(connection.Get(), External, primary);
    EXPECT_EQ(NextMessage(reader).Header.Command, 0xFFFF);
    EXPECT_EQ(reporter->AnsweredReports(), 1u);
}

TEST_F(SendInfoTest, AddressThatIsNotDottedFailsThePassAndTheNextOneReconnects) {
    std::atomic<int> lookups{0};
    auto reporter = Start(Timings(300, 5000), [&](std::stop_token) {
        return std::string(lookups.fetch_add(1) == 0 ? "<html>" : "203.0.113.7");
    });
    const TUniqueFd first = Accept();
    ASSERT_TRUE(first.Valid());
    TFrameReader reader(first.Get());
    // The connection is made even though the first lookup gives text that is not dotted; it is
    // then closed with no message sent.
    EXPECT_FALSE(reader.Next(10s)); // closed without a message
    EXPECT_TRUE(reader.PeerClosed());

    const TUniqueFd second = Accept();
    ASSERT_TRUE(second.Valid());
    TFrameReader again(second.Get());
    // The second lookup succeeds, and its address becomes the source of this keep-alive.
    const auto keepAlive = NextMessage(again);
    EXPECT_EQ(keepAlive.Header.Command, 0xFFFF);
    EXPECT_EQ(keepAlive.Header.Source, External);
}

// The waits below last an hour unless Stop ends them; a stop that does not shows up as the
// test running into its time limit.
TEST_F(SendInfoTest, StopEndsTheAnswerWait) {
    // Both the pass wait and the answer wait are an hour long, so only Stop can end the wait for
    // the unanswered report.
    auto reporter = Start(Timings(3600000, 3600000));
    const TUniqueFd connection = Accept();
    ASSERT_TRUE(connection.Valid());
    TFrameReader reader(connection.Get());
    EXPECT_EQ(NextMessage(reader).Header.Command, 0x0005);
    reporter->Stop();
    EXPECT_FALSE(reader.Next(10s));
    EXPECT_TRUE(reader.PeerClosed());
    EXPECT_EQ(reporter->AnsweredReports(), 0u);
}

TEST_F(SendInfoTest, StopEndsTheWaitBetweenPasses) {
    auto reporter = Start(Timings(3600000, 5000));
    const TUniqueFd connection = Accept();
    ASSERT_TRUE(connection.Valid());
    TFrameReader reader(connection.Get());
    EXPECT_EQ(NextMessage(reader).Header.Command, 0x0005);
    Answer(connection.Get(), External, Loopback);
    // Waiting until the answer is counted makes Stop land in the hour-long wait between passes,
    // not in the answer wait.
    ASSERT_TRUE(test_support::WaitUntil([&] { return reporter->AnsweredReports() == 1; }, 10s));
    reporter->Stop();
    EXPECT_FALSE(reader.Next(10s));
    EXPECT_TRUE(reader.PeerClosed());
    // Only the first pass ran before Stop ended the wait.
    EXPECT_EQ(reporter->Passes(), 1u);
}

// Config has no primary host and no reserve host, so passes still run every 20 ms but skip the
// lookup, the collection and the connection.
TEST_F(SendInfoTest, WithoutHostsNothingIsCountedLookedUpOrSent) {
    Config.PrimaryHost.clear();
    std::atomic<int> lookups{0};
    auto reporter = Start(Timings(20, 5000), [&](std::stop_token) {
        lookups.fetch_add(1);
        return std::string("203.0.113.7");
    });
    // Three passes show that the skipped passes keep coming instead of the thread ending.
    ASSERT_TRUE(test_support::WaitUntil([&] { return reporter->Passes() >= 3; }, 10s));
    reporter->Stop();
    EXPECT_EQ(lookups.load(), 0);
    EXPECT_EQ(Collects.load(), 0);
    EXPECT_FALSE(ConnectionPending());
}

// Without injected parts the report counts the tables, reads "Assembly.bin", takes PortIn
// from the settings and asks the configured address service.
TEST_F(SendInfoTest, DefaultStatisticsAndAddressLookup) {
    test_support::TTempFolder home;
    SetPaths(TPaths(home.Path()));
    ASSERT_TRUE(WriteFileAtomic(home / "Assembly.bin", std::string_view("57\r\n")));
    TSettings settings;
    settings.PortModem = 12345;
    PublishSettings(settings);
    // Counted without injected statistics: one row in use within Count gives Online 1 and Total 1,
    // and SocketsOut[3] gives Clients 1.
    ResetTables();
    {
        TTablesGuard guard;
        RegTable[1] = TGateDesc{};
        RegTable[1].Use = 1;
        SetCount(1);
        SocketsOut[3].Use = true;
    }
    test::TFakeAddressService service("172.20.1.1\r\n");
    // The service's reply ends with a line break, and its trimmed address must come back as the
    // header source.
    Config.AddressHosts = {service.Host(), "", ""};

    // No collect or lookup function is passed, so the reporter counts the tables and asks the
    // address hosts itself.
    ThSendInfo reporter(Config, Timings(3600000, 5000));
    reporter.Start();
    const TUniqueFd connection = Accept();
    ASSERT_TRUE(connection.Valid());
    TFrameReader reader(connection.Get());
    const auto report = NextMessage(reader);
    reporter.Stop();

    const TAddressBytes lookedUp = {172, 20, 1, 1};
    EXPECT_EQ(report.Header.Source, lookedUp);
    ASSERT_EQ(report.Parameters.size(), 10u);
    EXPECT_EQ(report.Parameters[0].pInt64Value, 1);
    EXPECT_EQ(report.Parameters[1].pInt64Value, 1);
    EXPECT_EQ(report.Parameters[2].pInt64Value, 1);
    EXPECT_EQ(report.Parameters[8].pStringValue, "2.10 Сборка: 57");
    // The port comes from the published settings (12345), not from Config.
    EXPECT_EQ(report.Parameters[9].pInt64Value, 12345);

    // Restores the global tables, settings and paths that this test changed for the rest of the
    // process.
    ResetTables();
    PublishSettings(TSettings{});
    SetPaths(TPaths());
}

} // namespace
} // namespace vexa
