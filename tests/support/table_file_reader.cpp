#include "tests/support/table_file_reader.h"

#include "platform/file_util.h"
#include "server/tables/table_file.h"
#include "tests/support/wait_until.h"

namespace vexa::test_support {

std::optional<std::vector<TGateDesc>> ReadTableRows(const std::filesystem::path& file) {
    // One read of the whole file: the tables are megabytes, and byte-wise stream reading
    // under the sanitizers would take longer than the saves it waits for.
    const auto bytes = ReadWholeFile(file, TableFileSize);
    if (!bytes) {
        return std::nullopt;
    }
    return RowsFromImage(*bytes);
}

std::optional<std::vector<TMinuteRow>> ReadMinuteRows(const std::filesystem::path& file) {
    const auto bytes = ReadWholeFile(file, MinuteFileSize);
    return bytes ? MinutesFromImage(*bytes) : std::nullopt;
}

std::optional<TGateDesc> FindRow(const std::vector<TGateDesc>& rows, std::int64_t idd) {
    const int count = rows.empty() ? 0 : rows[0].Row;
    for (int r = 1; r <= count && r < static_cast<int>(rows.size()); ++r) {
        if (rows[static_cast<std::size_t>(r)].IDD == idd) {
            return rows[static_cast<std::size_t>(r)];
        }
    }
    return std::nullopt;
}

std::optional<TGateDesc> WaitForSavedRow(const std::filesystem::path& home, std::int64_t idd,
                                         std::chrono::milliseconds timeout,
                                         const std::function<bool(const TGateDesc&)>& check) {
    const auto file = home / TableFileName;
    std::filesystem::file_time_type lastRead{};
    std::optional<TGateDesc> found;
    const bool matched = WaitUntil(
        [&] {
            // A save replaces the file by renaming a new one over it, so an unchanged time
            // means nothing new to read.
            std::error_code error;
            const auto written = std::filesystem::last_write_time(file, error);
            if (error || written == lastRead) {
                return false;
            }
            lastRead = written;
            const auto rows = ReadTableRows(file);
            found = rows ? FindRow(*rows, idd) : std::nullopt;
            return found && (!check || check(*found));
        },
        timeout, std::chrono::milliseconds(100));
    return matched ? found : std::nullopt;
}

} // namespace vexa::test_support
