// What the metrics endpoint says and which requests it takes.
#include "server/metrics/metrics.h"

#include <cstddef>
#include <gtest/gtest.h>

namespace vexa {
namespace {

// Each expected piece is looked for as a substring of the whole text. A piece that begins with
// "\n" only matches a name at the start of a line, so another metric whose name ends the same way
// cannot satisfy it. A piece that begins with "# TYPE" also checks that the type line sits
// directly above the value.
TEST(MetricsText, EveryFigureWithItsTypeInThePrometheusForm) {
    TMetricsSnapshot s;
    s.Gateways = 40000;
    s.GatewaysOnline = 39999;
    s.Clients = 12;
    // 1 << 40 must print in full as 1099511627776, with no exponent and nothing cut to 32 bits.
    s.BytesIn = 1ull << 40;
    s.BytesOut = 7;
    s.AcceptsRefused = 3;
    s.PendingClosed = 2;
    s.QueuedBytes = 4096;
    s.Errors = 1;
    // A true flag is expected as the value 1 in vexa_services_running.
    s.ServicesRunning = true;
    s.UptimeSeconds = 86400;
    s.AccessRefused = 5;
    s.WrongKeys = 6;
    s.TlsHandshakesFailed = 8;
    s.TlsClientsAccepted = 9;
    s.TlsClientsOpen = 10;
    // Each entry gives its own labelled line of vexa_thread_passes_total, with the thread name as
    // written here.
    s.ThreadPasses = {{"ReciveInStream", 123}, {"OutputWriter", 4}};
    const std::string text = MetricsText(s);
    for (const char* line :
         {"# TYPE vexa_gateways gauge\nvexa_gateways 40000\n", "\nvexa_gateways_online 39999\n",
          "\nvexa_clients 12\n",
          "# TYPE vexa_bytes_in_total counter\nvexa_bytes_in_total 1099511627776\n",
          "\nvexa_bytes_out_total 7\n", "\nvexa_accepts_refused_total 3\n",
          "\nvexa_pending_closed_total 2\n", "\nvexa_queued_bytes 4096\n",
          "\nvexa_errors_total 1\n", "\nvexa_services_running 1\n", "\nvexa_uptime_seconds 86400\n",
          "\nvexa_access_refused_total 5\n", "\nvexa_wrong_keys_total 6\n",
          "\nvexa_tls_handshakes_failed_total 8\n", "\nvexa_tls_clients_accepted_total 9\n",
          "# TYPE vexa_tls_clients gauge\nvexa_tls_clients 10\n",
          "\nvexa_thread_passes_total{thread=\"ReciveInStream\"} 123\n",
          "\nvexa_thread_passes_total{thread=\"OutputWriter\"} 4\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // The Prometheus text format needs its last line to end in a line feed.
    EXPECT_EQ(text.back(), '\n');
}

TEST(MetricsText, PassTimesByThreadInSeconds) {
    TMetricsSnapshot s;
    s.ThreadPasses = {{"ReciveInStream", 12}};
    // Going by the expected lines, the second value is the count and the third, fourth and fifth
    // are nanoseconds. 2'500'000'123 ns prints as 2.500000 s, with the 123 ns lost below the sixth
    // decimal. 1'250'000'000 ns prints as 1.250000 and 7'000 ns as 0.000007. The first value, 12,
    // is not checked here.
    s.ThreadTimes = {{"ReciveInStream", {12, 11, 2'500'000'123, 1'250'000'000, 7'000}}};
    const std::string text = MetricsText(s);
    for (const char* line : {
             "# TYPE vexa_thread_pass_seconds summary\n",
             "\nvexa_thread_pass_seconds_sum{thread=\"ReciveInStream\"} 2.500000\n",
             "\nvexa_thread_pass_seconds_count{thread=\"ReciveInStream\"} 11\n",
             "# TYPE vexa_thread_pass_longest_seconds gauge\n",
             "\nvexa_thread_pass_longest_seconds{thread=\"ReciveInStream\"} 1.250000\n",
             "# TYPE vexa_thread_pass_running_seconds gauge\n",
             "\nvexa_thread_pass_running_seconds{thread=\"ReciveInStream\"} 0.000007\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
}

// With Publisher left empty, no vexa_mqtt line may appear at all.
TEST(MetricsText, ThePublishersFiguresOnlyAsFarAsItToldThem) {
    TMetricsSnapshot s;
    EXPECT_EQ(MetricsText(s).find("vexa_mqtt"), std::string::npos) << "no publisher, no lines";

    TVexaPluginStats stats{};
    // Size tells MetricsText how much of the record the publisher filled; here it covers every
    // field.
    stats.Size = sizeof stats;
    stats.Connected = 1;
    stats.QueueMessages = 3;
    stats.QueueBytes = 300;
    stats.DroppedTotal = 40;
    // 1 << 33 (8589934592) checks that counts above 32 bits come through whole.
    stats.PublishedTotal = 1ull << 33;
    s.Publisher = stats;
    std::string text = MetricsText(s);
    for (const char* line :
         {"# TYPE vexa_mqtt_connected gauge\nvexa_mqtt_connected 1\n",
          "# TYPE vexa_mqtt_queue_messages gauge\nvexa_mqtt_queue_messages 3\n",
          "# TYPE vexa_mqtt_queue_bytes gauge\nvexa_mqtt_queue_bytes 300\n",
          "# TYPE vexa_mqtt_dropped_total counter\nvexa_mqtt_dropped_total 40\n",
          "# TYPE vexa_mqtt_published_total counter\nvexa_mqtt_published_total 8589934592\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }

    // A publisher of an older record: only the fields it filled.
    s.Publisher->Size = offsetof(TVexaPluginStats, QueueBytes);
    // Size now ends where QueueBytes starts. The text keeps Connected and QueueMessages, and loses
    // QueueBytes and each field checked after it.
    text = MetricsText(s);
    EXPECT_NE(text.find("\nvexa_mqtt_connected 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nvexa_mqtt_queue_messages 3\n"), std::string::npos) << text;
    for (const char* missing :
         {"vexa_mqtt_queue_bytes", "vexa_mqtt_dropped_total", "vexa_mqtt_published_total"}) {
        EXPECT_EQ(text.find(missing), std::string::npos) << missing;
    }
}

// A request counts only once its first line has ended. "\n" alone is taken as the line end, and a
// query string is ignored. The method is matched case-sensitively, a trailing slash gives another
// path, and so does a second blank before the path.
TEST(MetricsRequest, OnlyAGetOfTheTwoPathsIsAnswered) {
    struct TCase {
        const char* Received;
        TMetricsPath Path;
    };
    const TCase cases[] = {
        {"GET /metrics HTTP/1.0\r\n", TMetricsPath::Metrics},
        {"GET /metrics\n", TMetricsPath::Metrics},
        {"GET /metrics?name[]=x HTTP/1.1\r\nHost: a\r\n", TMetricsPath::Metrics},
        {"GET /health HTTP/1.1\r\n", TMetricsPath::Health},
        {"GET /metrics HTTP/1.0", TMetricsPath::Incomplete},
        {"", TMetricsPath::Incomplete},
        {"get /metrics HTTP/1.0\r\n", TMetricsPath::Unknown},
        {"POST /metrics HTTP/1.0\r\n", TMetricsPath::Unknown},
        {"GET /metrics/ HTTP/1.0\r\n", TMetricsPath::Unknown},
        {"GET  /metrics HTTP/1.0\r\n", TMetricsPath::Unknown},
        {"\r\n", TMetricsPath::Unknown},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(ParseMetricsRequest(c.Received), c.Path) << c.Received;
    }
    // A first line that never ends is given up once it is longer than any scrape's.
    EXPECT_EQ(ParseMetricsRequest(std::string(4096, 'G')), TMetricsPath::Unknown);
    // A 100-byte first line without an end is still waited on, while a 4096-byte one is given up;
    // the limit lies between the two.
    EXPECT_EQ(ParseMetricsRequest(std::string(100, 'G')), TMetricsPath::Incomplete);
}

} // namespace
} // namespace vexa
