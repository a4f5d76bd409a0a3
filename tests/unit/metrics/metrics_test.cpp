// What the metrics endpoint says and which requests it takes.
#include "server/metrics/metrics.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(MetricsText, EveryFigureWithItsTypeInThePrometheusForm) {
    TMetricsSnapshot s;
    s.Gateways = 40000;
    s.GatewaysOnline = 39999;
    s.Clients = 12;
    s.BytesIn = 1ull << 40;
    s.BytesOut = 7;
    s.AcceptsRefused = 3;
    s.PendingClosed = 2;
    s.QueuedBytes = 4096;
    s.Errors = 1;
    s.ServicesRunning = true;
    s.UptimeSeconds = 86400;
    s.AccessRefused = 5;
    s.WrongKeys = 6;
    s.TlsHandshakesFailed = 8;
    s.TlsClientsAccepted = 9;
    s.TlsClientsOpen = 10;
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
    EXPECT_EQ(text.back(), '\n');
}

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
    EXPECT_EQ(ParseMetricsRequest(std::string(100, 'G')), TMetricsPath::Incomplete);
}

} // namespace
} // namespace vexa
