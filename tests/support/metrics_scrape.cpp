/*
 * Fetches the server's metrics text with a plain HTTP/1.0 request on a loopback connection and
 * reads one value out of it by name. HttpGet takes the whole answer up to the server's close,
 * waiting at most 5 seconds, and returns empty text when it can neither connect nor send.
 * ScrapeMetric chains the two.
 */
#include "tests/support/metrics_scrape.h"

#include "tests/support/peer_connection.h"

namespace vexa::test_support {

std::string HttpGet(int port, const std::string& request) {
    TPeerConnection http(port);
    if (!http.Valid() || !http.Send(BytesOf(request))) {
        return {};
    }
    const TCloseResult answer = http.ReadUntilClosed(5s);
    return std::string(answer.Bytes.begin(), answer.Bytes.end());
}

std::optional<std::uint64_t> MetricValue(const std::string& text, const std::string& name) {
    // The leading newline makes the name match only at the start of a line, and the trailing space
    // stops it matching a longer name that begins the same way. The HTTP status line always comes
    // first, so no metric sits on the text's first line.
    const std::string key = "\n" + name + " ";
    const std::size_t at = text.find(key);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // stoull reads the leading digits, so "name 42\n" gives 42; it throws if no number follows.
    return std::stoull(text.substr(at + key.size()));
}

std::optional<std::uint64_t> ScrapeMetric(int port, const std::string& name) {
    return MetricValue(HttpGet(port, "GET /metrics HTTP/1.0\r\n\r\n"), name);
}

} // namespace vexa::test_support
