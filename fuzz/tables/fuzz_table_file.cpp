// Feeds arbitrary bytes as a table file and as a minute file. Inputs of any size go to the
// decoders as they are (they must refuse them); the same bytes are also laid into a
// whole-size image at an offset the input chooses, so that every field of every row is
// reached. The checks are what the start-up load relies on after decoding.
#include "fuzz/fuzz_check.h"
#include "server/tables/table_file.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace {

using vexa::fuzz::Check;

// Lays data into image at an offset taken from its first four bytes; returns the span
// written so that the caller can check it and clear it again.
std::span<std::uint8_t> Patch(std::vector<std::uint8_t>& image, std::span<const std::uint8_t> in) {
    std::uint32_t choice = 0;
    std::memcpy(&choice, in.data(), 4);
    const std::size_t offset = choice % image.size();
    const std::size_t n = std::min(in.size() - 4, image.size() - offset);
    if (n > 0) {
        std::memcpy(image.data() + offset, in.data() + 4, n);
    }
    return {image.data() + offset, n};
}

// Rows first..last of the image (those the patch touched) are the ones worth checking;
// checking all 40002 on every input would make the target too slow to explore.
void CheckTable(std::span<const std::uint8_t> image, std::span<const std::uint8_t> patch) {
    using namespace vexa;
    auto rows = RowsFromImage(image);
    Check(rows.has_value() && rows->size() == static_cast<std::size_t>(RowTotal));
    const int count = StoredCount(*rows);
    Check(count >= 0 && count <= MaxRowCount);
    (void)TableConsistent(*rows, true);

    const std::size_t offset = static_cast<std::size_t>(patch.data() - image.data());
    const std::size_t first = offset / GateDescSize;
    const std::size_t last = (offset + std::max<std::size_t>(patch.size(), 1) - 1) / GateDescSize;
    TRowImage sample(1);
    for (std::size_t r = first; r <= last; ++r) {
        // Decoding keeps every byte of a row.
        const auto bytes = GateDescToBytes((*rows)[r]);
        Check(std::memcmp(bytes.data(), image.data() + r * GateDescSize, GateDescSize) == 0);
        sample.push_back((*rows)[r]);
    }
    // The same rows once as a table of an older version and once as one this server saved:
    // only the older table's descriptions move, and both come out marked as this layout.
    TRowImage marked = sample;
    SetRowLayoutMark(marked[0]);
    ConvertLoadedRows(sample, 3);
    ConvertLoadedRows(marked, 3);
    Check(HasRowLayoutMark(sample[0]) && HasRowLayoutMark(marked[0]));
    for (std::size_t r = 1; r < sample.size(); ++r) {
        const TGateDesc& row = sample[r];
        Check(row.Use == 0 && row.OnWork == 0 && row.PacketType == ResetPacketType);
        Check(row.Disconnect >= 13 && row.PortSocket == 0 && row.PortSocket2 == 0);
        Check(row.Info1.View().size() <= 20 && row.Info2.View().size() <= 100);
        Check(!row.Info2.Empty() || row.Info1.Empty());
        const TGateDesc& decoded = (*rows)[first + r - 1];
        Check(marked[r].Info1 == decoded.Info1.View() && marked[r].Info2 == decoded.Info2.View());
    }
}

std::uint64_t LittleEndian(const std::uint8_t* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | p[i];
    }
    return value;
}

void CheckMinutes(std::span<const std::uint8_t> image, std::span<const std::uint8_t> patch) {
    using namespace vexa;
    const auto minutes = MinutesFromImage(image);
    Check(minutes.has_value() && minutes->size() == static_cast<std::size_t>(RowTotal));
    const std::size_t offset = static_cast<std::size_t>(patch.data() - image.data());
    const std::size_t first = offset / sizeof(TMinuteRow);
    const std::size_t last =
        (offset + std::max<std::size_t>(patch.size(), 1) - 1) / sizeof(TMinuteRow);
    for (std::size_t e = first; e <= last; ++e) {
        const std::uint8_t* at = image.data() + e * sizeof(TMinuteRow);
        const TMinuteRow& entry = (*minutes)[e];
        Check(static_cast<std::uint64_t>(entry.IDD) == LittleEndian(at));
        for (int w = 0; w < MinuteWordCount; ++w) {
            Check(entry.Minutes[w] == LittleEndian(at + 8 + 8 * w));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexa;
    const std::span<const std::uint8_t> input(data, size);
    Check(RowsFromImage(input).has_value() == (size == TableFileSize));
    Check(MinutesFromImage(input).has_value() == (size == MinuteFileSize));
    if (size < 4) {
        return 0;
    }

    static std::vector<std::uint8_t> table(TableFileSize);
    static std::vector<std::uint8_t> minutes(MinuteFileSize);
    const std::span<std::uint8_t> tablePatch = Patch(table, input);
    CheckTable(table, tablePatch);
    std::fill(tablePatch.begin(), tablePatch.end(), std::uint8_t{0});

    const std::span<std::uint8_t> minutePatch = Patch(minutes, input);
    CheckMinutes(minutes, minutePatch);
    std::fill(minutePatch.begin(), minutePatch.end(), std::uint8_t{0});
    return 0;
}
