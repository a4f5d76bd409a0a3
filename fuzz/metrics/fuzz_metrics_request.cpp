// Feeds any bytes to the metrics endpoint's request reading. It must never crash, and a
// request is never answered before its first line has ended.
#include "fuzz/fuzz_check.h"
#include "server/metrics/metrics.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = vexa::fuzz::InputText(data, size);
    const vexa::TMetricsPath path = vexa::ParseMetricsRequest(text);
    if (path == vexa::TMetricsPath::Metrics || path == vexa::TMetricsPath::Health) {
        vexa::fuzz::Check(text.find('\n') != std::string_view::npos);
        vexa::fuzz::Check(text.substr(0, 4) == "GET ");
    }
    return 0;
}
