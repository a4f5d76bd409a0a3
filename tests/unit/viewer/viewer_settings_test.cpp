// Where the viewer takes its port from: the first command-line argument wins and the file is
// then not read; without one, "VexaViewer.ini" in the program's folder; anything that is no
// port leaves the default. And the two requests it sends, byte for byte.
#include "common/access_key.h"
#include "common/exchange_codec.h"
#include "common/package.h"
#include "platform/file_util.h"
#include "tests/support/bytes.h"
#include "tests/support/temp_folder.h"
#include "viewer/exchange/exchange_requests.h"
#include "viewer/exchange/viewer_settings.h"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace vexa {
namespace {

using test_support::TBytes;

struct TStartupCase {
    const char* Name;
    std::vector<std::string_view> Arguments;
    std::optional<std::string> File; // content of VexaViewer.ini; none: no file
    std::uint16_t Port;
};

TEST(ViewerSettings, StartupPortFromTheArgumentOrTheFile) {
    const std::string file12001 = "[VexaViewer]\r\nPortNumber=12001\r\n";
    const TStartupCase cases[] = {
        {"no argument, no file", {}, std::nullopt, 10000},
        {"no argument, the file's port", {}, file12001, 12001},
        {"the argument wins and the file is not read", {"12000"}, file12001, 12000},
        {"an argument that is no integer leaves the default, not the file's port",
         {"abc"},
         file12001,
         10000},
        {"an empty argument is still an argument", {""}, file12001, 10000},
        {"only the first argument counts", {"12000", "13000"}, std::nullopt, 12000},
        {"hexadecimal as integers were always read", {"$2EE0"}, std::nullopt, 12000},
        {"argument 0 is no port", {"0"}, std::nullopt, 10000},
        {"argument above 65535 is no port", {"70000"}, std::nullopt, 10000},
        {"negative argument is no port", {"-12000"}, std::nullopt, 10000},
        {"trailing text is no integer", {"12000x"}, std::nullopt, 10000},
        {"section and key in any case", {}, "[vexaviewer]\nportnumber=12002\n", 12002},
        {"file port above 65535", {}, "[VexaViewer]\nPortNumber=70000\n", 10000},
        {"file port 0", {}, "[VexaViewer]\nPortNumber=0\n", 10000},
        {"file port not a number", {}, "[VexaViewer]\nPortNumber=many\n", 10000},
        {"key in another section", {}, "[main]\nPortNumber=12003\n", 10000},
        {"a file that is no INI file", {}, std::string("\x00\xff\xfe[", 4), 10000},
    };
    for (const TStartupCase& c : cases) {
        SCOPED_TRACE(c.Name);
        test_support::TTempFolder folder;
        if (c.File) {
            ASSERT_TRUE(WriteFileAtomic(folder / "VexaViewer.ini", *c.File));
        }
        EXPECT_EQ(StartupSettings(c.Arguments, folder.Path()).PortNumber, c.Port);
    }
}

TEST(ViewerSettings, SavedPortIsReadBackAndOtherKeysStay) {
    test_support::TTempFolder folder;
    const auto path = ViewerSettingsPath(folder.Path());
    ASSERT_TRUE(WriteFileAtomic(path, "[VexaViewer]\nPortNumber=12001\nLanguage=English\n"));
    ASSERT_TRUE(SaveSettingsToFile(path, {15000}));
    EXPECT_EQ(LoadSettingsFromFile(path).PortNumber, 15000);
    const std::vector<std::string_view> none;
    EXPECT_EQ(StartupSettings(none, folder.Path()).PortNumber, 15000);
    const auto text = ReadTextFile(path);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("Language=English"), std::string::npos) << *text;

    // A first save creates the file.
    test_support::TTempFolder empty;
    ASSERT_TRUE(SaveSettingsToFile(ViewerSettingsPath(empty.Path()), {12345}));
    EXPECT_EQ(StartupSettings(none, empty.Path()).PortNumber, 12345);
}

// The server to watch may be on another machine: its address comes from the file beside the
// port. A port argument is the local server starting the viewer for itself, so the file's
// address is not used then; anything that is not a dotted IPv4 address leaves the local one.
TEST(ViewerSettings, ServerAddressFromTheFileOrTheLocalServer) {
    const struct {
        const char* Name;
        std::vector<std::string_view> Arguments;
        std::string File;
        std::string Address;
    } cases[] = {
        {"no key", {}, "[VexaViewer]\nPortNumber=13000\n", "127.0.0.1"},
        {"another machine", {}, "[VexaViewer]\nServerAddress=192.0.2.17\n", "192.0.2.17"},
        {"with blanks around it", {}, "[VexaViewer]\nServerAddress= 10.0.0.5 \n", "10.0.0.5"},
        {"a port argument means this machine",
         {"12000"},
         "[VexaViewer]\nServerAddress=192.0.2.17\n",
         "127.0.0.1"},
        {"a host name is not read", {}, "[VexaViewer]\nServerAddress=gateway-host\n", "127.0.0.1"},
        {"a part above 255", {}, "[VexaViewer]\nServerAddress=10.0.0.256\n", "127.0.0.1"},
        {"three parts", {}, "[VexaViewer]\nServerAddress=10.0.5\n", "127.0.0.1"},
        {"empty", {}, "[VexaViewer]\nServerAddress=\n", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test_support::TTempFolder folder;
        ASSERT_TRUE(WriteFileAtomic(folder / "VexaViewer.ini", c.File));
        EXPECT_EQ(StartupSettings(c.Arguments, folder.Path()).ServerAddress, c.Address);
    }
    // Saving the port keeps the address.
    test_support::TTempFolder folder;
    const auto path = ViewerSettingsPath(folder.Path());
    ASSERT_TRUE(WriteFileAtomic(path, "[VexaViewer]\nServerAddress=192.0.2.17\n"));
    ASSERT_TRUE(SaveSettingsToFile(path, {15000}));
    const TViewerSettings saved = LoadSettingsFromFile(path);
    EXPECT_EQ(saved.PortNumber, 15000);
    EXPECT_EQ(saved.ServerAddress, "192.0.2.17");
}

TEST(ViewerRequests, ListRequestCarriesTheKeyWithItsExactLengthAndPingNoData) {
    const auto list = RequestContent(TRequestType::GateList, HistoricAccessKey);
    ASSERT_TRUE(list.has_value());
    const auto view = SplitContent(*list);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->Header.Destination, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_EQ(view->Header.Source, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(view->Header.Command, 0x0101);
    EXPECT_EQ(view->Header.Parameter, 0);
    EXPECT_EQ(view->Header.Length, 1u + 2u * HistoricAccessKey.size());
    ASSERT_EQ(view->Data.size(), view->Header.Length);
    TByteReader reader(view->Data);
    EXPECT_EQ(ReadWireText(reader), HistoricAccessKey);
    EXPECT_TRUE(reader.Ok());

    const auto ping = RequestContent(TRequestType::Ping, HistoricAccessKey);
    const TBytes expectedPing = {127, 0, 0, 1, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(ping, expectedPing);

    // A key that cannot be encoded is not sent cut short.
    EXPECT_FALSE(RequestContent(TRequestType::GateList, std::string(256, 'A')).has_value());
}

// The key comes from the file whether or not the port came from the command line (the server
// starts the viewer with its port); a key that is not 32 hexadecimal digits is never sent.
TEST(ViewerSettings, AccessKeyComesFromTheFileEvenWithAPortArgument) {
    const std::string own = "00112233445566778899AABBCCDDEEFF";
    const struct {
        const char* Name;
        std::vector<std::string_view> Arguments;
        std::string File;
        std::string Key;
    } cases[] = {
        {"own key", {}, "[VexaViewer]\nAccessKey=" + own + "\n", own},
        {"own key with a port argument", {"12000"}, "[VexaViewer]\nAccessKey=" + own + "\n", own},
        {"lower case", {}, "[VexaViewer]\nAccessKey=00112233445566778899aabbccddeeff\n", own},
        {"no key", {"12000"}, "[VexaViewer]\nPortNumber=13000\n", std::string(HistoricAccessKey)},
        {"one digit short",
         {},
         "[VexaViewer]\nAccessKey=" + own.substr(1) + "\n",
         std::string(HistoricAccessKey)},
        {"not hexadecimal",
         {},
         "[VexaViewer]\nAccessKey=" + own.substr(1) + "G\n",
         std::string(HistoricAccessKey)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test_support::TTempFolder folder;
        ASSERT_TRUE(WriteFileAtomic(folder / "VexaViewer.ini", c.File));
        EXPECT_EQ(StartupSettings(c.Arguments, folder.Path()).AccessKey, c.Key);
    }
    // Saving the port keeps the key.
    test_support::TTempFolder folder;
    const auto path = ViewerSettingsPath(folder.Path());
    ASSERT_TRUE(WriteFileAtomic(path, "[VexaViewer]\nAccessKey=" + own + "\n"));
    ASSERT_TRUE(SaveSettingsToFile(path, {15000}));
    EXPECT_EQ(LoadSettingsFromFile(path).AccessKey, own);
}

} // namespace
} // namespace vexa
