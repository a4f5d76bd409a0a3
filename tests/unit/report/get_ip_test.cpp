// The external address lookup: the literal private-address rule, the walk over the three
// hosts, and real HTTP requests to address services on loopback.
#include "report_fakes.h"
#include "server/report/get_ip.h"

#include <gtest/gtest.h>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using test::TFakeAddressService;

TEST(PrivateAddress, FollowsTheTextRuleLiterally) {
    struct TCase {
        const char* Text;
        bool Private;
    };
    const TCase cases[] = {
        {"127.0.0.1", true},       {"127.8.9.10", true},  {"10.0.0.1", true},
        {"100.1.1.1", false},      {"192.168.1.1", true}, {"192.169.1.1", false},
        {"192.1.168.1", false},    {"172.16.5.9", true},  {"172.20.1.1", false},
        {"172.160.0.1", true},     {"172.17.0.1", false}, {"169.254.3.4", true},
        {"169.253.254.1", false},  {"8.8.8.8", false},    {"", false},
        {"not an address", false}, {"1270.0.0.1", true},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(IsPrivateAddress(c.Text), c.Private) << c.Text;
    }
}

TEST(PrivateAddress, BodyBecomesTrimmedTextOrFailure) {
    EXPECT_EQ(AddressTextFromBody("203.0.113.7\r\n"), "203.0.113.7");
    EXPECT_EQ(AddressTextFromBody(" \t198.51.100.2 \n"), "198.51.100.2");
    EXPECT_EQ(AddressTextFromBody(""), "");
    // Boundary: a body of exactly MaxAddressBody characters is accepted whole, and one character
    // more turns it into a failure.
    EXPECT_EQ(AddressTextFromBody(std::string(MaxAddressBody, '1')),
              std::string(MaxAddressBody, '1'));
    EXPECT_FALSE(AddressTextFromBody(std::string(MaxAddressBody + 1, '1')));
    // A line break inside the text, not only at its ends, makes the whole body a failure rather
    // than trimmed text.
    EXPECT_FALSE(AddressTextFromBody("1.2.3.4\r\nSet-Cookie: x"));
    // The explicit length 8 keeps the NUL inside the string; built from the literal alone, the
    // string would stop at it.
    EXPECT_FALSE(AddressTextFromBody(std::string("1.2\0.3.4", 8)));
}

TEST(GetIPWith, AsksTheHostsInTurnWhileTheAnswerIsPrivate) {
    using TAnswers = std::vector<std::optional<std::string>>;
    struct TCase {
        TAnswers Answers; // per host in order; missing ones are never asked
        std::string Expected;
        std::size_t Asked;
    };
    const TCase cases[] = {
        {{"203.0.113.5"}, "203.0.113.5", 1},
        {{"172.16.5.9", "172.20.1.1"}, "172.20.1.1", 2},
        {{std::nullopt, "198.51.100.1"}, "198.51.100.1", 2},
        {{"10.1.1.1", "192.168.0.3", "127.0.0.1"}, "0.0.0.0", 3},
        {{std::nullopt, std::nullopt, std::nullopt}, "0.0.0.0", 3},
        {{"169.254.0.1", "10.0.0.2", "172.20.1.1"}, "172.20.1.1", 3},
        // Not an address but not private either: handed on as it came.
        {{"<html>"}, "<html>", 1},
    };
    const TAddressHosts hosts = {"first", "second", "third"};
    for (const TCase& c : cases) {
        std::vector<std::string> asked;
        const std::string result = GetIPWith(hosts, [&](const std::string& host) {
            asked.push_back(host);
            const std::size_t i = asked.size() - 1;
            return i < c.Answers.size() ? c.Answers[i] : std::optional<std::string>("8.8.8.8");
        });
        EXPECT_EQ(result, c.Expected);
        // Checked before the loop below, so an asked list longer than hosts stops here instead of
        // indexing hosts out of range.
        ASSERT_EQ(asked.size(), c.Asked) << c.Expected;
        for (std::size_t i = 0; i < asked.size(); ++i) {
            EXPECT_EQ(asked[i], hosts[i]);
        }
    }
}

TEST(GetIPWith, WithoutHostsMakesNoRequest) {
    int calls = 0;
    const std::string result = GetIPWith(TAddressHosts{}, [&](const std::string&) {
        ++calls;
        return std::optional<std::string>("203.0.113.5");
    });
    // With no hosts the fallback comes straight back and the callback is never called.
    EXPECT_EQ(result, "0.0.0.0");
    EXPECT_EQ(calls, 0);
}

TEST(GetIPOverHttp, PublicAnswerOfTheFirstHostIsTaken) {
    TFakeAddressService first("172.20.1.1\n");
    TFakeAddressService second("203.0.113.99");
    EXPECT_EQ(GetIP({first.Host(), second.Host(), ""}), "172.20.1.1");
    const auto requests = first.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // rfind from position 0 is a starts-with check on the recorded request line.
    EXPECT_EQ(requests[0].rfind("GET /getip.php HTTP/", 0), 0u) << requests[0];
    EXPECT_TRUE(second.Requests().empty());
}

TEST(GetIPOverHttp, PrivateAnswerMovesOnToTheSecondHost) {
    TFakeAddressService first("172.16.5.9");
    TFakeAddressService second("172.20.1.1");
    TFakeAddressService third("203.0.113.99");
    EXPECT_EQ(GetIP({first.Host(), second.Host(), third.Host()}), "172.20.1.1");
    EXPECT_EQ(first.Requests().size(), 1u);
    EXPECT_EQ(second.Requests().size(), 1u);
    EXPECT_TRUE(third.Requests().empty());
}

TEST(GetIPOverHttp, FailingHostsGiveTheFallback) {
    // Refused, an error status and a body far too long for an address: all failures.
    const std::string refused = "127.0.0.1:" + std::to_string(test_support::FreeLoopbackPort());
    TFakeAddressService notFound("203.0.113.5", "404 Not Found");
    TFakeAddressService flood(std::string(4096, '7'));
    EXPECT_EQ(GetIP({refused, notFound.Host(), flood.Host()}), "0.0.0.0");
    // Each failing host got exactly one request: a failure moves on without a retry.
    EXPECT_EQ(notFound.Requests().size(), 1u);
    EXPECT_EQ(flood.Requests().size(), 1u);

    TFakeAddressService good("198.51.100.4");
    EXPECT_EQ(GetIP({refused, good.Host(), ""}), "198.51.100.4");
}

TEST(GetIPOverHttp, HostTextThatWouldChangeTheUrlIsNotAsked) {
    TFakeAddressService service("203.0.113.5");
    // A path, user part, query or bare space in the host text is refused before any connection, so
    // the service records nothing.
    for (const std::string& host : {service.Host() + "/other", "user@" + service.Host(),
                                    service.Host() + "?x", std::string(" ")}) {
        EXPECT_FALSE(FetchAddressText(host, {}, {})) << host;
    }
    EXPECT_TRUE(service.Requests().empty());
}

TEST(GetIPOverHttp, StopEndsARequestInProgress) {
    // The service never answers and the request's own limits are an hour: only the stop
    // can end it (a stop that does not shows up as the test's time limit).
    TFakeAddressService silent("203.0.113.5", "200 OK", /*hold=*/true);
    std::stop_source stop;
    // Starts as a present value, so a request that never assigned the result would fail the check
    // below.
    std::optional<std::string> result = "unset";
    std::thread request([&] {
        result = FetchAddressText(silent.Host(), {3600000, 3600000}, stop.get_token());
    });
    const bool asked = silent.WaitForRequest(10s);
    stop.request_stop();
    request.join();
    // Checked only after join, so a failed wait still joins the thread instead of destroying a
    // joinable std::thread.
    ASSERT_TRUE(asked);
    EXPECT_FALSE(result);
}

} // namespace
} // namespace vexa
