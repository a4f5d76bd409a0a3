// Feeds any bytes to the workbook reader process as one format (the build names it). Whatever
// the libraries in that process do with them, this side must never crash, must say why when
// it reads nothing, and must keep no more columns than its limit.
#include "fuzz/fuzz_check.h"
#include "modules/frame/spreadsheet.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vexa::fuzz::Check;
    static const bool programSet = [] {
        vexa::SetWorkbookReaderProgram(VEXA_WORKBOOK_READER);
        return true;
    }();
    (void)programSet;
    const vexa::TOpenResult result =
        vexa::ReadWorkbookAs(std::span<const std::uint8_t>(data, size), VEXA_FUZZ_FORMAT);
    Check(result.Workbook.has_value() == result.Error.empty());
    Check(result.Workbook.has_value() == (result.Fault == vexa::TWorkbookFault::None));
    if (result.Workbook) {
        for (const vexa::TSheet& sheet : result.Workbook->Sheets) {
            for (const auto& row : sheet.Rows) {
                Check(row.size() <= vexa::MaxColumns);
            }
            // A sheet is said to give nothing only when it gives nothing.
            Check(sheet.Fault == vexa::TSheetFault::None || sheet.Rows.empty());
        }
        for (const std::string& entry : vexa::SheetListEntries(*result.Workbook, " rows")) {
            Check(result.Workbook->Find(vexa::SheetOfEntry(entry)) != nullptr);
        }
    }
    return 0;
}
