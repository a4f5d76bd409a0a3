#include "tests/support/table_file_reader.h"

#include "platform/file_util.h"
#include "server/tables/table_file.h"

#include <fstream>
#include <iterator>
#include <thread>

namespace vexa::test_support {

std::optional<std::vector<TGateDesc>> ReadTableRows(const std::filesystem::path& file) {
    constexpr std::size_t rowCount = 40002;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (bytes.size() != rowCount * GateDescSize) {
        return std::nullopt;
    }
    std::vector<TGateDesc> rows(rowCount);
    for (std::size_t r = 0; r < rowCount; ++r) {
        const std::span<const std::uint8_t> image(bytes.data() + r * GateDescSize, GateDescSize);
        if (!GateDescFromBytes(image, rows[r])) {
            return std::nullopt;
        }
    }
    return rows;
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
    do {
        if (const auto rows = ReadTableRows(home / "main_new.log")) {
            if (const auto row = FindRow(*rows, idd); row && (!check || check(*row))) {
                return row;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

} // namespace vexa::test_support
