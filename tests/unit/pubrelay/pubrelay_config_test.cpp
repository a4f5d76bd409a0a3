// The publisher's reading of the configuration text: the server's own text (built by the
// server's function, so both sides are checked together), escapes, optional fields, and
// texts it must refuse with a reason instead of guessing.
#include "plugins/pubrelay/pubrelay_config.h"
#include "server/plugins/plugin_bridges.h"

#include <gtest/gtest.h>
#include <string>

namespace vexa::pubrelay {
namespace {

TConfigResult FromServer(const TMqttParameters& broker) {
    const std::u16string text = MqttConfigText("10.1.2.3", 10000, broker);
    return ParsePubrelayConfig(Utf16ToUtf8(text.c_str()));
}

TEST(PubrelayConfig, ReadsTheServersTextWhateverTheValuesHold) {
    // Cases cover empty optional fields, non-ASCII names, quotes and backslashes, control
    // characters, an IPv6 literal, the top port 65535, a file path with a blank and four-byte
    // UTF-8 characters. Each value must come back exactly as it went in.
    const TMqttParameters cases[] = {
        {"127.0.0.1", 1883, "", "", "VexaServer", "", "", ""},
        {"broker.example", 8883, "Оператор", R"(a"b\c)", "id \"1\"", "", "", ""},
        {"::1", 65535, "u", "\t\r\n\x01 \\\"", "", "/ca.pem", "/my cert.pem", "/key.pem"},
        // Outside the basic plane: a surrogate pair on the UTF-16 side.
        {"h", 1, "\xF0\x9F\x94\x91", "p\xF0\x9F\x94\x91", "c", "", "", ""},
    };
    for (const TMqttParameters& broker : cases) {
        // The password is traced because it is the field that varies most across the cases.
        SCOPED_TRACE(broker.Password);
        const TConfigResult result = FromServer(broker);
        ASSERT_TRUE(result.Config) << result.Error;
        const TPubrelayConfig& c = *result.Config;
        EXPECT_EQ(c.ServerIP, "10.1.2.3");
        EXPECT_EQ(c.ServerPort, 10000);
        EXPECT_EQ(c.Host, broker.IP);
        EXPECT_EQ(c.Port, broker.Port);
        EXPECT_EQ(c.UserName, broker.UserName);
        EXPECT_EQ(c.Password, broker.Password);
        EXPECT_EQ(c.ClientID, broker.ClientID);
        EXPECT_EQ(c.CAFile, broker.CAFile);
        EXPECT_EQ(c.CertFile, broker.CertFile);
        EXPECT_EQ(c.KeyFile, broker.KeyFile);
    }
}

// Unknown keys, nested arrays and nulls must be skipped without error. A null Username gives an
// empty string.
TEST(PubrelayConfig, TakesThePublishersOwnFieldsAndIgnoresUnknownOnes) {
    const TConfigResult result = ParsePubrelayConfig(
        R"({"MQTT":{"IP":"h","Port":1883,"QueueLimit":10,"QueueBytes":4096,)"
        R"("RetryMaxSeconds":2,"ConnectWaitMs":0,"Future":[1,{"x":null}],"Username":null},)"
        R"("Other":true})");
    ASSERT_TRUE(result.Config) << result.Error;
    EXPECT_EQ(result.Config->QueueLimit, 10u);
    EXPECT_EQ(result.Config->QueueBytes, 4096u);
    EXPECT_EQ(result.Config->RetryMaxSeconds, 2);
    EXPECT_EQ(result.Config->ConnectWaitMs, 0);
    EXPECT_EQ(result.Config->UserName, "");
    // The text has no server section, so the server port stays 0.
    EXPECT_EQ(result.Config->ServerPort, 0);

    const TConfigResult escapes =
        ParsePubrelayConfig(R"({"MQTT":{"IP":"\u0041\/\ud83d\udd11\ud800x","Port":1}})");
    ASSERT_TRUE(escapes.Config) << escapes.Error;
    EXPECT_EQ(escapes.Config->Host, "A/\xF0\x9F\x94\x91\xEF\xBF\xBDx");
}

TEST(PubrelayConfig, RefusesWhatItCannotUseWithAReason) {
    // Forty nested arrays inside the MQTT object must exceed the parser's depth limit and be
    // refused.
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    const struct {
        const char* Name;
        std::string Text;
    } cases[] = {
        {"empty", ""},
        {"not JSON", "MQTT=1"},
        // What the server sent before its values were escaped.
        {"unescaped quote",
         R"({ "MQTT": { "IP": "h", "Port": 1, "Password": "pa"ss", "ClientID": "" } })"},
        {"text after the object", R"({"MQTT":{"IP":"h","Port":1}} x)"},
        {"unterminated", R"({"MQTT":{"IP":"h","Port":1})"},
        {"no MQTT", R"({"Vexa":{"IP":"h","Port":1}})"},
        {"MQTT not an object", R"({"MQTT":"h"})"},
        {"no port", R"({"MQTT":{"IP":"h"}})"},
        {"empty address", R"({"MQTT":{"IP":"","Port":1}})"},
        {"port zero", R"({"MQTT":{"IP":"h","Port":0}})"},
        {"port too big", R"({"MQTT":{"IP":"h","Port":65536}})"},
        {"port as text", R"({"MQTT":{"IP":"h","Port":"1883"}})"},
        {"port with a fraction", R"({"MQTT":{"IP":"h","Port":1.5}})"},
        {"address as number", R"({"MQTT":{"IP":1,"Port":1}})"},
        {"bad escape", R"({"MQTT":{"IP":"\x","Port":1}})"},
        {"short unicode escape", R"({"MQTT":{"IP":"\u12","Port":1}})"},
        {"raw control character", "{\"MQTT\":{\"IP\":\"a\nb\",\"Port\":1}}"},
        {"nested too deep", R"({"MQTT":{"IP":"h","Port":1,"x":)" + deep + "}}"},
        {"certificate without key", R"({"MQTT":{"IP":"h","Port":1,"CAFile":"c","CertFile":"x"}})"},
        {"certificate without CA", R"({"MQTT":{"IP":"h","Port":1,"CertFile":"x","KeyFile":"k"}})"},
        {"queue limit zero", R"({"MQTT":{"IP":"h","Port":1,"QueueLimit":0}})"},
    };
    // Only the outcome is checked: no Config and a non-empty Error. The wording of the error is
    // free.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TConfigResult result = ParsePubrelayConfig(c.Text);
        EXPECT_FALSE(result.Config);
        EXPECT_FALSE(result.Error.empty());
    }
}

// 0xDC00 after a complete pair and 0xD800 just before the terminating 0 are both lone surrogates,
// so each becomes EF BF BD.
TEST(PubrelayConfig, Utf16ToUtf8KeepsPairsAndMarksLoneSurrogates) {
    const char16_t text[] = {u'A', 0x0416, 0xD83D, 0xDD11, 0xDC00, u'z', 0xD800, 0};
    EXPECT_EQ(Utf16ToUtf8(text), "A\xD0\x96\xF0\x9F\x94\x91\xEF\xBF\xBDz\xEF\xBF\xBD");
    // A null pointer gives an empty string instead of being read.
    EXPECT_EQ(Utf16ToUtf8(nullptr), "");
}

} // namespace
} // namespace vexa::pubrelay
