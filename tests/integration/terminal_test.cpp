// The terminal on the running services in this process: real gateways identify themselves
// over loopback, the operator's terminal attaches to one, the relay copies its traffic into
// the terminal's lines, what the operator sends arrives at the gateway, and the gateway's
// departure ends the terminal.
#include "platform/paths.h"
#include "server/core/language.h"
#include "server/core/operator_view.h"
#include "server/core/settings.h"
#include "server/net/taps.h"
#include "server/relay/terminal_session.h"
#include "server/services.h"
#include "server/tables/tables.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/loopback.h"
#include "tests/support/packet_builders.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using test_support::FreeLoopbackPort;
using test_support::TBytes;
using test_support::TFakeGateway;
using test_support::WaitUntil;

// What the windowed server's view does with the terminal's calls, without a window.
class TTerminalView final : public TNullView {
  public:
    explicit TTerminalView(TTerminalSession& session) : Session(session) {}
    void AddTerminalLine(std::string_view line) override { Session.Lines().Add(line); }
    void CloseTerminal() override { Closes.fetch_add(1); }
    std::atomic<int> Closes{0};

  private:
    TTerminalSession& Session;
};

class TerminalOnServices : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::copy(std::filesystem::path(VEXA_SOURCE_DIR) / "resources" / "Language",
                              Home / "Language", std::filesystem::copy_options::recursive);
        SetPaths(TPaths(Home));
        ResetTables();
        TerminalHex.store(false);
        TerminalRaw.store(false);
        SetView(&View);
        Settings.PortModem = FreeLoopbackPort();
        Settings.PortClient = FreeLoopbackPort();
        Settings.PortThru = 0;
        Settings.ListenIP = "127.0.0.1";
        Settings.LngFileName = Home / "Language" / "Russian.lng";
        // After the reset: the services' threads read the tables from their start.
        Services = std::make_unique<TServices>();
        ASSERT_TRUE(Services->StartAll(Settings));
    }
    void TearDown() override {
        Session.Close();
        if (Services) {
            Services->StopAll();
            Services.reset();
        }
        SetView(nullptr);
        TerminalRaw.store(false);
    }

    // Waits until the relay serves the gateway's slot.
    static bool Registered(std::int64_t idd) {
        return WaitUntil(
            [idd] {
                TTablesGuard guard;
                const int slot = FirstInSlotOfIDD(idd);
                return slot >= 0 && !SocketsIn[static_cast<std::size_t>(slot)].Pending;
            },
            10s);
    }
    // The lines the relay has added since the last call, waiting up to deadline for one.
    std::vector<std::string> LinesWithin(std::chrono::milliseconds deadline) {
        WaitUntil([this] { return Session.Lines().Waiting() > 0; }, deadline);
        return Session.Lines().Take().Lines;
    }

    test_support::TTempFolder Temp{"vexa-terminal"};
    const std::filesystem::path Home = Temp.Path();
    TTerminalSession Session;
    TTerminalView View{Session};
    TSettings Settings;
    std::unique_ptr<TServices> Services;
};

TEST_F(TerminalOnServices, CommandModeAndTypedLinesReachTheGatewayByItsType) {
    const struct {
        const char* Name;
        TBytes Identification;
        std::int64_t Idd;
        const char* CommandMode; // nullptr: nothing sent
    } cases[] = {
        {"type 4", test_support::PlainIdentOf(4, 0x10000004), 0x10000004, "***COMMIT CONFIG***"},
        {"type 12", test_support::DollarIdentOf(12, 0x10000012), 0x10000012, "+++"},
        {"type 31", test_support::BuildKind31Ident("356938035643809"), 0x35643809, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TFakeGateway gateway(Settings.PortModem, c.Identification);
        ASSERT_TRUE(gateway.Valid());
        ASSERT_TRUE(Registered(c.Idd));
        // Whatever the identification is answered with comes first and is not ours.
        (void)gateway.ReadFor(300ms);
        ASSERT_TRUE(Session.Open(c.Idd));

        const auto line = Session.CommandMode();
        if (c.CommandMode) {
            const std::string text = c.CommandMode;
            ASSERT_TRUE(line.has_value());
            EXPECT_TRUE(line->starts_with("<- ") && line->ends_with(": " + text)) << *line;
            EXPECT_EQ(gateway.Read(text.size(), 5s), TBytes(text.begin(), text.end()));
        } else {
            EXPECT_EQ(line, std::nullopt);
        }
        // Enter on an empty input sends nothing; the next line is the first thing to come.
        EXPECT_EQ(Session.SendLine(""), std::nullopt);
        ASSERT_TRUE(Session.SendLine("AT\nATI").has_value());
        EXPECT_EQ(gateway.Read(4, 5s), (TBytes{'A', 'T', 'I', 0x0D}));
        EXPECT_TRUE(gateway.ReadFor(200ms).empty());
        Session.Close();
    }
}

TEST_F(TerminalOnServices, RelayTrafficShowsInTheLinesUntilTheGatewayLeaves) {
    constexpr std::int64_t Idd = 0x10000112;
    TFakeGateway gateway(Settings.PortModem, test_support::DollarIdentOf(12, Idd));
    ASSERT_TRUE(Registered(Idd));
    ASSERT_TRUE(Session.Open(Idd));

    const TBytes data{'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(gateway.SendData(12, static_cast<std::uint32_t>(Idd), data));
    std::vector<std::string> lines = LinesWithin(5s);
    ASSERT_EQ(lines.size(), 1u);
    // The whole received block: the '$' packet's framing around the data.
    EXPECT_TRUE(lines[0].starts_with("G->Vexa ")) << lines[0];
    EXPECT_NE(lines[0].find("hello"), std::string::npos) << lines[0];
    EXPECT_FALSE(lines[0].ends_with(": hello")) << lines[0];

    // "Только данные": the data item alone.
    TerminalRaw.store(true);
    ASSERT_TRUE(gateway.SendData(12, static_cast<std::uint32_t>(Idd), data));
    lines = LinesWithin(5s);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("G->Vexa ") && lines[0].ends_with(": hello")) << lines[0];

    // The gateway goes: its slot is freed, the view is told, the terminal has ended.
    gateway.Close();
    EXPECT_TRUE(WaitUntil([this] { return View.Closes.load() == 1; }, 10s));
    EXPECT_FALSE(Session.IsOpen());
    EXPECT_EQ(Session.SendLine("AT"), std::nullopt);
}

} // namespace
} // namespace vexa
