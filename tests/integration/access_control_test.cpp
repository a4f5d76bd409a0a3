// Who may connect to the real server: an installation's own access key takes the place of the
// historic one for list and log requests (the viewer carries it from its settings file),
// allow-lists keep other addresses off the client port and away from the service frames of
// the gateway port, and an address that keeps sending wrong keys is refused for a while.
// Other source addresses are 127.0.0.2: the whole of 127/8 is loopback.
#include "common/access_key.h"
#include "common/frame_codec.h"
#include "platform/ini_file.h"
#include "server/core/settings.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/loopback.h"
#include "tests/support/packet_builders.h"
#include "tests/support/routing_fixture.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"
#include "viewer/exchange/server_exchange.h"
#include "viewer/exchange/viewer_settings.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

constexpr std::string_view OwnAccessKey = "00112233445566778899AABBCCDDEEFF";
constexpr std::uint16_t CommandLogRequest = 0x0101;
constexpr std::uint16_t CommandGatewayList = 0x0106;
constexpr std::uint32_t Number = 0x30000321;

TBytes ListFrame(std::string_view key) {
    return BuildCommandFrame(CommandGatewayList, KeyField(key));
}

// A first message on a connection from `source` to `port`: the reply frame, if any came
// within `deadline`, and whether the server closed the connection by then.
struct TAnswer {
    TDecodedFrame Reply;
    bool Closed = false;
};
TAnswer AskFrom(const char* source, int port, std::span<const std::uint8_t> frame,
                std::chrono::milliseconds deadline = 3s) {
    TAnswer answer;
    TUniqueFd socket = ConnectLoopbackFrom(source, static_cast<std::uint16_t>(port));
    if (!socket.Valid()) {
        ADD_FAILURE() << "no connection from " << source;
        return answer;
    }
    SendAll(socket.Get(), frame); // a connection reset at accept may refuse even this
    TBytes received;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (!WaitReadable(socket.Get(), left)) {
            break;
        }
        const TBytes more = ReadWithDeadline(socket.Get(), 1, 100ms);
        if (more.empty()) {
            answer.Closed = ClosedByPeer(socket.Get());
            break;
        }
        received.insert(received.end(), more.begin(), more.end());
        answer.Reply = DecodeFrame(received);
        if (answer.Reply.Valid) {
            break;
        }
    }
    return answer;
}

class OwnKey : public TRoutingTest {
  protected:
    TServerOptions Options() const override {
        TServerOptions options;
        options.ExtraSettings = "AccessKey=" + std::string(OwnAccessKey) + "\n";
        return options;
    }
    void TearDown() override {
        Entry.reset();
        TRoutingTest::TearDown();
    }
    std::unique_ptr<TServerExchange> Entry;
};

TEST_F(OwnKey, TheHistoricKeyGetsNothingAndTheOwnKeyGetsTheList) {
    TFakeGateway gateway(GatePort(), DollarIdentOf(11, Number));
    ASSERT_TRUE(gateway.Valid());

    const TAnswer historic = AskFrom("127.0.0.1", GatePort(), ListFrame(HistoricAccessKey));
    EXPECT_FALSE(historic.Reply.Valid) << "the historic key must not open the list";
    const TAnswer own = AskFrom("127.0.0.1", GatePort(), ListFrame(OwnAccessKey));
    ASSERT_TRUE(own.Reply.Valid);
    EXPECT_EQ(own.Reply.Command, 0x8106);

    // The log request is guarded by the same key: only the own key brings rows.
    const TAnswer historicLog = AskFrom(
        "127.0.0.1", GatePort(), BuildCommandFrame(CommandLogRequest, KeyField(HistoricAccessKey)));
    EXPECT_FALSE(historicLog.Reply.Valid);
    // The server has its own key, so nothing warns about the historic one.
    EXPECT_EQ(Server->Log().find("historic access key"), std::string::npos) << Server->Log();
}

// The viewer started as the server starts it (the port as its argument) takes the key from
// VexaViewer.ini beside it, written in lower case by hand, and shows the list.
TEST_F(OwnKey, TheViewerWithTheKeyInItsSettingsShowsTheList) {
    TFakeGateway gateway(GatePort(), DollarIdentOf(11, Number));
    ASSERT_TRUE(gateway.Valid());

    TTempFolder folder;
    TIniFile ini(ViewerSettingsPath(folder.Path()));
    std::string lower(OwnAccessKey);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    ini.WriteString(ViewerSettingsSection, AccessKeyKey, lower);
    ASSERT_TRUE(ini.UpdateFile());
    const std::string port = std::to_string(GatePort());
    const std::vector<std::string_view> arguments = {port};
    const TViewerSettings settings = StartupSettings(arguments, folder.Path());
    EXPECT_EQ(settings.AccessKey, OwnAccessKey);

    Entry = MakeLocalServerEntry(settings.PortNumber, settings.AccessKey);
    Entry->Start();
    TExchangeSnapshot last;
    const bool shown = WaitUntil(
        [&] {
            Entry->Snapshot(last);
            for (const TGateDesc& row : last.GPRSGates) {
                if (row.IDD == Number) {
                    return true;
                }
            }
            return false;
        },
        30s, 100ms);
    EXPECT_TRUE(shown) << "rows held: " << last.GPRSGates.size();

    // The same viewer without the key in its settings sends the historic one and gets nothing.
    TTempFolder bare;
    const TViewerSettings plain = StartupSettings(arguments, bare.Path());
    EXPECT_EQ(plain.AccessKey, HistoricAccessKey);
    auto refused = MakeLocalServerEntry(plain.PortNumber, plain.AccessKey);
    refused->Start();
    // The list has arrived at the other viewer, so the server would have sent it by now.
    const bool any = WaitUntil(
        [&] {
            TExchangeSnapshot copy;
            refused->Snapshot(copy);
            return !copy.GPRSGates.empty();
        },
        3s, 100ms);
    EXPECT_FALSE(any);
}

class AllowLists : public TRoutingTest {
  protected:
    TServerOptions Options() const override {
        TServerOptions options;
        options.ExtraSettings = "ClientAllow=127.0.0.1\n"
                                "ServiceAllow=10.0.0.0/8, 127.0.0.1/32, not-an-address\n";
        return options;
    }
};

TEST_F(AllowLists, AddressesOutsideTheListsAreClosedWithoutAReply) {
    // The client port: refused at accept, before the binding message is read.
    const TAnswer outsider = AskFrom("127.0.0.2", ClientPort(), BuildBindingMessage(Number));
    EXPECT_FALSE(outsider.Reply.Valid);
    EXPECT_TRUE(outsider.Closed) << "a refused client must be closed, not left waiting";
    TFakeClient insider(ClientPort());
    ASSERT_TRUE(insider.Valid());
    EXPECT_EQ(insider.Bind(Number), std::optional<std::uint8_t>(1)) << "unknown gateway: 1";

    // The gateway port's service frames (here: the row query, which carries no key).
    const TAnswer query = AskFrom("127.0.0.2", GatePort(), BuildInfoFrame(Number));
    EXPECT_FALSE(query.Reply.Valid);
    EXPECT_TRUE(query.Closed);
    const TAnswer allowed = AskFrom("127.0.0.1", GatePort(), BuildInfoFrame(Number));
    ASSERT_TRUE(allowed.Reply.Valid);
    EXPECT_EQ(allowed.Reply.Command, 0x8104);

    // Gateways are not service peers: one from the other address still registers.
    TUniqueFd gateway = ConnectLoopbackFrom("127.0.0.2", static_cast<std::uint16_t>(GatePort()));
    ASSERT_TRUE(gateway.Valid());
    ASSERT_TRUE(SendAll(gateway.Get(), DollarIdentOf(11, Number)));
    EXPECT_NE(WaitUntilRegistered(ClientPort(), Number, 15s), 0);

    // The item that could not be read is named at start-up.
    EXPECT_NE(Server->Log().find("ServiceAllow: not read: \"not-an-address\""), std::string::npos)
        << Server->Log();
}

class WrongKeys : public TRoutingTest {
  protected:
    TServerOptions Options() const override {
        TServerOptions options;
        options.ExtraSettings = "AccessKey=" + std::string(OwnAccessKey) + "\nKeyLockSeconds=3\n";
        return options;
    }
};

TEST_F(WrongKeys, RepeatedWrongKeysAreRefusedForAWhileThenTheRightKeyWorks) {
    const std::string_view Message = "refused for 3 s after 5 wrong access keys";
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(
            AskFrom("127.0.0.1", GatePort(), ListFrame(HistoricAccessKey), 300ms).Reply.Valid);
    }
    ASSERT_TRUE(Server->WaitForLog(Message, 10s)) << Server->Log();

    // Locked out: even the right key is closed unanswered, and at once.
    const TAnswer locked = AskFrom("127.0.0.1", GatePort(), ListFrame(OwnAccessKey));
    EXPECT_FALSE(locked.Reply.Valid);
    EXPECT_TRUE(locked.Closed);
    // Another address is not locked out by this one's mistakes.
    const TAnswer other = AskFrom("127.0.0.2", GatePort(), ListFrame(OwnAccessKey));
    EXPECT_TRUE(other.Reply.Valid);

    // After the lock time the right key works again.
    EXPECT_TRUE(WaitUntil(
        [&] { return AskFrom("127.0.0.1", GatePort(), ListFrame(OwnAccessKey), 1s).Reply.Valid; },
        30s, 500ms));
    const std::string log = Server->Log();
    const auto first = log.find(Message);
    EXPECT_EQ(log.find(Message, first + 1), std::string::npos) << "told once:\n" << log;
}

// --new-access-key writes one new key into both settings files, keeping what they held; the
// server started on them answers that key alone, and the viewer beside it carries it.
TEST(NewAccessKey, IsWrittenToBothFilesAndUsedByServerAndViewer) {
    TServerProcess maker;
    {
        TIniFile viewerIni(ViewerSettingsPath(maker.Home()));
        viewerIni.WriteInteger(ViewerSettingsSection, PortNumberKey, maker.GatewayPort());
        ASSERT_TRUE(viewerIni.UpdateFile());
    }
    ASSERT_TRUE(maker.Start({"--new-access-key"}));
    ASSERT_EQ(maker.WaitForExit(20s), 0) << maker.Log();

    const TIniFile serverIni(maker.Home() / SettingsFileName);
    const auto key = AccessKeyFromText(serverIni.ReadString(SettingsSection, "AccessKey", ""));
    ASSERT_TRUE(key) << "no key in " << SettingsFileName;
    EXPECT_NE(*key, HistoricAccessKey);
    EXPECT_EQ(serverIni.ReadInteger(SettingsSection, "PortIn", 0), maker.GatewayPort());
    const TViewerSettings viewer = LoadSettingsFromFile(ViewerSettingsPath(maker.Home()));
    EXPECT_EQ(viewer.AccessKey, *key);
    EXPECT_EQ(viewer.PortNumber, maker.GatewayPort());

    TServerOptions again;
    again.ExistingHome = maker.Home();
    TServerProcess server(again);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForListening(maker.GatewayPort(), 60s)) << server.Log();
    EXPECT_FALSE(
        AskFrom("127.0.0.1", maker.GatewayPort(), ListFrame(HistoricAccessKey)).Reply.Valid);
    const TAnswer own = AskFrom("127.0.0.1", maker.GatewayPort(), ListFrame(viewer.AccessKey));
    ASSERT_TRUE(own.Reply.Valid) << server.Log();
    EXPECT_EQ(own.Reply.Command, 0x8106);
    EXPECT_EQ(server.Stop(), 0) << server.Log();
}

} // namespace
} // namespace vexa
