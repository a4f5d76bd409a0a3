// The display tick's compaction over lists a file or the synchronisation could leave:
// deletion marks of every shape, empty numbers, duplicate numbers, broken line numbers,
// connected and offline rows, a header Count beyond the rows. Whatever the rows say, the
// list must end with only rows that have a number and a line, nothing left behind it, the
// minute maps moved with their rows and the number index right.
//
// Raw row bytes are covered by the table file target; this one spends its input on what
// the compaction decides on. Input: one byte of Count, then 4 bytes per row: number,
// line, deletion mark, flags.
#include "fuzz/fuzz_check.h"
#include "server/tables/compaction.h"
#include "server/tables/tables.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using namespace vexa;
using vexa::fuzz::Check;

constexpr int MaxRows = 16;
constexpr int Beyond = 4; // a stored Count may name rows that were never written

// Marks as operators, tools and damage leave them in ID.
constexpr const char* Marks[] = {
    "", "D000", "D0", "D180", "D007", "D-1", "Dx", "D", "d0", "D 1", "D99999999999999999999"};

// The rows hold no descriptors; should one slip through, nothing real is closed.
void KeepOpen(int) {}

TGateDesc& Row(int r) {
    return RegTable[static_cast<std::size_t>(r)];
}

TMinuteRow& Minutes(int r) {
    return MinuteTab[static_cast<std::size_t>(r)];
}

bool RowClear(int r) {
    static const TGateDesc emptyRow{};
    static const TMinuteRow emptyMinutes{};
    return std::memcmp(&Row(r), &emptyRow, sizeof emptyRow) == 0 &&
           std::memcmp(&Minutes(r), &emptyMinutes, sizeof emptyMinutes) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    SetTablesSocketCloser(&KeepOpen);
    const int count = data[0] % (MaxRows + Beyond + 1);
    const int given = static_cast<int>(std::min<std::size_t>((size - 1) / 4, MaxRows));

    TTablesGuard guard;
    for (int r = 1; r <= given; ++r) {
        const std::uint8_t* in = data + 1 + (r - 1) * 4;
        TGateDesc& row = Row(r);
        // Few distinct numbers, so that duplicates and IDD 0 come up often.
        row.IDD = in[0] % 9 == 0 ? 0 : 0x30000000 + in[0] % 9;
        row.Row = static_cast<std::uint16_t>(in[1] % (MaxRows + Beyond + 2));
        row.ID.Assign(Marks[in[2] % std::size(Marks)]);
        row.Use = in[3] & 1;
        row.Change = (in[3] >> 1) & 1;
        row.PortNum1 = (in[3] & 4) ? 20000 + r : 0;
        row.Info2.Assign(std::string(1, static_cast<char>('a' + r)));
        // Each minute map carries its row's own tag so that a move can be followed.
        Minutes(r).IDD = row.IDD;
        Minutes(r).Minutes[0] = static_cast<std::uint64_t>(r);
    }
    SetCount(count);
    RebuildRowIndex();

    TCompactionState compaction;
    CompactRegTable(compaction);
    const TTableCounters counters = CompactRegTable(compaction);

    const int after = Count();
    Check(after == counters.Count && after <= count);
    for (int r = 1; r <= after; ++r) {
        const TGateDesc& row = Row(r);
        Check(row.IDD != 0 && row.Row != 0);
        // The minute map that came with the row is the one its original line had.
        const auto tag = Minutes(r).Minutes[0];
        Check(tag >= 1 && tag <= static_cast<std::uint64_t>(given));
        Check(row.Info2.Str() == std::string(1, static_cast<char>('a' + tag)));
        // The number index finds every remaining row (a full index check would scan both
        // slot tables on every input and starve the fuzzer).
        const int first = FirstRowOfIDD(row.IDD);
        Check(first >= 1 && first <= r && Row(first).IDD == row.IDD);
    }
    // Rows that left the list leave nothing behind it.
    for (int r = after + 1; r <= count; ++r) {
        Check(RowClear(r));
    }

    for (int r = 1; r <= MaxRows + Beyond; ++r) {
        SetRowIDD(r, 0);
        Row(r) = TGateDesc{};
        Minutes(r) = TMinuteRow{};
    }
    SetCount(0);
    return 0;
}
