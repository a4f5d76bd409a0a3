// Allow-lists and the access keys of "confign.ini": what an operator's text admits, what the
// reader refuses and says so, and when the server warns about the historic key.
#include "server/core/access_list.h"
#include "server/core/settings.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vexa {
namespace {

// Builds a host-order 32-bit address with the first octet in the top byte. For example, Ip(10, 1,
// 2, 3) gives 0x0A010203. Each octet must lie in 0..255, because nothing masks it before the
// shift.
constexpr std::uint32_t Ip(int a, int b, int c, int d) {
    return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
           static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(d);
}

TEST(AccessList, TextAdmitsWhatItNames) {
    const struct {
        const char* Text;
        std::vector<std::uint32_t> Admitted;
        std::vector<std::uint32_t> Refused;
        // NotRead is compared with reading.Refused as a whole vector, so the refused texts must
        // match both in content and in the order they appear in the text.
        std::vector<std::string> NotRead;
    } cases[] = {
        {"", {Ip(1, 2, 3, 4), Ip(127, 0, 0, 1)}, {}, {}},
        {" \t ", {Ip(1, 2, 3, 4)}, {}, {}},
        {"*", {Ip(1, 2, 3, 4), Ip(255, 255, 255, 255)}, {}, {}},
        {"10.0.0.0/8",
         {Ip(10, 0, 0, 0), Ip(10, 255, 255, 255)},
         {Ip(11, 0, 0, 0), Ip(127, 0, 0, 1)},
         {}},
        {"10.1.2.3/8", {Ip(10, 9, 9, 9)}, {Ip(9, 1, 2, 3)}, {}}, // host bits ignored
        {"192.168.1.5", {Ip(192, 168, 1, 5)}, {Ip(192, 168, 1, 6)}, {}},
        {"192.168.1.5/32; 10.0.0.0/8,172.16.0.0/12  127.0.0.1",
         {Ip(192, 168, 1, 5), Ip(10, 2, 3, 4), Ip(172, 31, 255, 255), Ip(127, 0, 0, 1)},
         {Ip(172, 32, 0, 0), Ip(127, 0, 0, 2)},
         {}},
        {"0.0.0.0/0", {Ip(8, 8, 8, 8)}, {}, {}},
        {"10.0.0.0/8, *", {Ip(8, 8, 8, 8)}, {}, {}},
        {"127.000.000.001", {Ip(127, 0, 0, 1)}, {Ip(127, 0, 0, 2)}, {}},
        // Mistakes are dropped and named; the rest of the list stands.
        {"10.0.0.0/8, 300.1.1.1, 10.0.0.0/33, 1.2.3, 1.2.3.4/, 1.2.3.4/x, host.example",
         {Ip(10, 0, 0, 1)},
         {Ip(1, 2, 3, 4)},
         {"300.1.1.1", "10.0.0.0/33", "1.2.3", "1.2.3.4/", "1.2.3.4/x", "host.example"}},
        // A list of nothing but mistakes never opens to everyone: loopback only.
        {"192.168.1.300",
         {Ip(127, 0, 0, 1), Ip(127, 5, 5, 5)},
         {Ip(192, 168, 1, 44)},
         {"192.168.1.300"}},
    };
    for (const auto& c : cases) {
        // Adds the row's text to every failure message, so a failing row can be told apart from
        // the others in the loop.
        SCOPED_TRACE(c.Text);
        // A reading carries two things: the resulting List, and the texts of the items it refused.
        const TAccessListReading reading = ParseAccessList(c.Text);
        for (const std::uint32_t a : c.Admitted) {
            // The address is printed in hex so a failing octet can be read off byte by byte.
            EXPECT_TRUE(reading.List.Admits(a)) << std::hex << a;
        }
        for (const std::uint32_t a : c.Refused) {
            EXPECT_FALSE(reading.List.Admits(a)) << std::hex << a;
        }
        EXPECT_EQ(reading.Refused, c.NotRead);
        // What is written back reads as the same list.
        EXPECT_EQ(ParseAccessList(AccessListText(reading.List)).List, reading.List);
    }
}

// Item i is 10.(i/256).(i%256).1; for example, i=300 gives 10.1.44.1. This keeps the items
// distinct while the limit stays below 65536. Exactly MaxAccessListItems ranges are kept, and the
// three surplus items are reported as refused.
TEST(AccessList, ItemsBeyondTheLimitAreRefused) {
    std::string text;
    for (std::size_t i = 0; i < MaxAccessListItems + 3; ++i) {
        // The trailing space is what separates one item from the next.
        text += "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1 ";
    }
    const TAccessListReading reading = ParseAccessList(text);
    EXPECT_EQ(reading.List.Ranges.size(), MaxAccessListItems);
    EXPECT_EQ(reading.Refused.size(), 3u);
}

// Prefixes a [main] header so the body's keys land in that section. The load result is not checked
// here.
TSettings FromText(const std::string& body) {
    TIniFile ini;
    ini.LoadFromText("[main]\n" + body);
    return ReadSettings(ini);
}

// With no access keys at all: the historic key, everyone admitted on both lists, a 300-second lock
// and no notes. Valid values are taken as written. The invalid values fall back as follows:
// "secret" to HistoricAccessKey, 0 seconds to 300, and an unreadable ServiceAllow to loopback
// only.
TEST(AccessSettings, KeysAreReadWithSafeFallbacks) {
    const TSettings plain = FromText("PortIn=10000\n");
    EXPECT_EQ(plain.AccessKey, HistoricAccessKey);
    EXPECT_TRUE(plain.ClientAllow.Everyone);
    EXPECT_TRUE(plain.ServiceAllow.Everyone);
    EXPECT_EQ(plain.KeyLockSeconds, 300);
    EXPECT_TRUE(plain.AccessNotes.empty());

    const TSettings own = FromText("AccessKey=00112233445566778899aabbccddeeff\n"
                                   "ClientAllow=10.0.0.0/8\nServiceAllow=127.0.0.1\n"
                                   "KeyLockSeconds=60\n");
    // A lower-case hex key is stored upper-cased.
    EXPECT_EQ(own.AccessKey, "00112233445566778899AABBCCDDEEFF");
    EXPECT_FALSE(own.ClientAllow.Admits(Ip(127, 0, 0, 1)));
    EXPECT_TRUE(own.ClientAllow.Admits(Ip(10, 1, 1, 1)));
    EXPECT_TRUE(own.ServiceAllow.Admits(Ip(127, 0, 0, 1)));
    EXPECT_FALSE(own.ServiceAllow.Admits(Ip(10, 1, 1, 1)));
    EXPECT_EQ(own.KeyLockSeconds, 60);
    EXPECT_TRUE(own.AccessNotes.empty());

    const TSettings bad = FromText("AccessKey=secret\nServiceAllow=10.0.0.0/99\n"
                                   "KeyLockSeconds=0\n");
    EXPECT_EQ(bad.AccessKey, HistoricAccessKey);
    EXPECT_EQ(bad.KeyLockSeconds, 300);
    EXPECT_FALSE(bad.ServiceAllow.Admits(Ip(10, 0, 0, 1)));
    EXPECT_TRUE(bad.ServiceAllow.Admits(Ip(127, 0, 0, 1)));
    ASSERT_EQ(bad.AccessNotes.size(), 2u);
    EXPECT_NE(bad.AccessNotes[0].find("AccessKey"), std::string::npos);
    EXPECT_NE(bad.AccessNotes[1].find("\"10.0.0.0/99\""), std::string::npos) << bad.AccessNotes[1];
    EXPECT_NE(bad.AccessNotes[1].find("127.0.0.0/8"), std::string::npos) << bad.AccessNotes[1];
}

TEST(AccessSettings, TheHistoricKeyIsReportedWhereItIsExposed) {
    const struct {
        const char* Body;
        bool Exposed;
    } cases[] = {
        {"", true}, // all interfaces, everyone, historic key
        {"ListenIP=127.0.0.1\n", false},
        {"ListenIP=127.1.2.3\n", false},
        {"ListenIP=192.168.1.10\n", true},
        {"AccessKey=00112233445566778899AABBCCDDEEFF\n", false},
        {"ServiceAllow=127.0.0.1, 127.0.0.0/8\n", false},
        {"ServiceAllow=127.0.0.1, 10.0.0.0/8\n", true},
        {"ServiceAllow=0.0.0.0/0\n", true},
        {"ServiceAllow=126.0.0.0/7\n", true},
        {"ListenIP=nonsense\n", false}, // no listener opens at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Body);
        const TSettings s = FromText(c.Body);
        EXPECT_EQ(HistoricKeyExposed(s), c.Exposed);
        const auto notes = AccessStartupNotes(s);
        // The startup note and HistoricKeyExposed must agree: one note when exposed, none
        // otherwise.
        EXPECT_EQ(notes.size(), c.Exposed ? 1u : 0u);
    }
}

} // namespace
} // namespace vexa
