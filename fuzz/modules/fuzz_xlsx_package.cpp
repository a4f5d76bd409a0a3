// Feeds any bytes to the .xlsx reader in this process. It must never throw or crash, must
// give a workbook exactly when it names no fault, and what it gives must hold to the
// limits the modules rely on: the columns kept, the sheets' count, and a sheet's fault only
// on a sheet that gave no row.
#include "fuzz/fuzz_check.h"
#include "modules/frame/xlsx_reader.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vexa::fuzz::Check;
    const vexa::TOpenResult result = vexa::ReadXlsx(std::span<const std::uint8_t>(data, size));
    Check(result.Workbook.has_value() == (result.Fault == vexa::TWorkbookFault::None));
    Check(result.Workbook.has_value() == result.Error.empty());
    if (result.Workbook) {
        Check(result.Workbook->Sheets.size() <= 4096);
        for (const vexa::TSheet& sheet : result.Workbook->Sheets) {
            Check(sheet.Fault == vexa::TSheetFault::None || sheet.Rows.empty());
            Check(sheet.Rows.size() <= static_cast<std::size_t>(vexa::MaxSheetRows));
            for (const auto& row : sheet.Rows) {
                Check(row.size() <= vexa::MaxColumns);
            }
            // The last row holds something: trailing empty rows are not kept.
            if (!sheet.Rows.empty()) {
                bool filled = false;
                for (const auto& cell : sheet.Rows.back()) {
                    filled = filled || !cell.empty();
                }
                Check(filled);
            }
        }
    }
    return 0;
}
