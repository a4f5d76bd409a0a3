// Reading the server's metrics endpoint in tests: one HTTP request on loopback, and the value
// of one metric line of the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vexa::test_support {

// Sends `request` to 127.0.0.1:port and returns everything the server answered before it
// closed (empty when nothing came within 5 seconds).
std::string HttpGet(int port, const std::string& request);
// The value of the line "name value" of a metrics text, if it has one.
std::optional<std::uint64_t> MetricValue(const std::string& text, const std::string& name);
// GET /metrics and that one value.
std::optional<std::uint64_t> ScrapeMetric(int port, const std::string& name);

} // namespace vexa::test_support
