#include "tests/support/table_file_reader.h"

#include "platform/file_util.h"
#include "server/tables/table_file.h"

#include <thread>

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
    const auto end = std::chrono::steady_clock::now() + timeout;
    const auto file = home / TableFileName;
    std::filesystem::file_time_type lastRead{};
    do {
        // A save replaces the file by renaming a new one over it, so an unchanged time
        // means nothing new to read.
        std::error_code error;
        const auto written = std::filesystem::last_write_time(file, error);
        if (!error && written != lastRead) {
            lastRead = written;
            if (const auto rows = ReadTableRows(file)) {
                if (const auto row = FindRow(*rows, idd); row && (!check || check(*row))) {
                    return row;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

} // namespace vexa::test_support
