// Feeds any bytes to the decoder of the workbook reader's answer. It must never crash, must
// say why when it gives no workbook, and what it gives must encode back to the same bytes.
#include "fuzz/fuzz_check.h"
#include "modules/frame/spreadsheet.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vexa::fuzz::Check;
    const std::span<const std::uint8_t> bytes(data, size);
    const vexa::TOpenResult result = vexa::DecodeOpenResult(bytes);
    Check(result.Workbook.has_value() == result.Error.empty());
    Check(result.Workbook.has_value() == (result.Fault == vexa::TWorkbookFault::None));
    const std::vector<std::uint8_t> again = vexa::EncodeOpenResult(result);
    if (result.Workbook) {
        Check(std::vector<std::uint8_t>(bytes.begin(), bytes.end()) == again);
    }
    Check(vexa::DecodeOpenResult(again).Error == result.Error);
    Check(vexa::DecodeOpenResult(again).Fault == result.Fault);
    return 0;
}
