// Change maps as fixed bit arrays beside the tables: 40 x 40002 bits, allocated once.
// Guarded by TablesLock like the rows they describe; nothing here locks by itself.
#include "server/tables/change_marks.h"

#include "server/tables/tables.h"

#include <array>
#include <cstdint>

namespace vexa {
namespace {

constexpr int WordCount = (RowTotal + 63) / 64;

struct TChangeMap {
    bool Active = false;
    std::array<std::uint64_t, WordCount> Bits{};
};

std::array<TChangeMap, LogSenderCount> ChangeMaps;

bool ValidEntry(int entry) {
    return entry >= 0 && entry < LogSenderCount;
}

void SetBit(TChangeMap& map, int row) {
    map.Bits[static_cast<std::size_t>(row / 64)] |= std::uint64_t{1} << (row % 64);
}

} // namespace

int AcquireChangeMap() {
    for (int entry = 0; entry < LogSenderCount; ++entry) {
        TChangeMap& map = ChangeMaps[static_cast<std::size_t>(entry)];
        if (map.Active) {
            continue;
        }
        map.Active = true;
        map.Bits.fill(0);
        const int count = Count();
        for (int row = 1; row <= count; ++row) {
            SetBit(map, row);
        }
        return entry;
    }
    return -1;
}

void ReleaseChangeMap(int entry) {
    if (!ValidEntry(entry)) {
        return;
    }
    TChangeMap& map = ChangeMaps[static_cast<std::size_t>(entry)];
    map.Active = false;
    map.Bits.fill(0);
}

bool ChangeMapActive(int entry) {
    return ValidEntry(entry) && ChangeMaps[static_cast<std::size_t>(entry)].Active;
}

void MarkRowChanged(int row) {
    if (row < 0 || row >= RowTotal) {
        return;
    }
    for (TChangeMap& map : ChangeMaps) {
        if (map.Active) {
            SetBit(map, row);
        }
    }
}

void TakeChangedRows(int entry, std::vector<int>& rows) {
    rows.clear();
    if (!ChangeMapActive(entry)) {
        return;
    }
    TChangeMap& map = ChangeMaps[static_cast<std::size_t>(entry)];
    for (int word = 0; word < WordCount; ++word) {
        std::uint64_t bits = map.Bits[static_cast<std::size_t>(word)];
        map.Bits[static_cast<std::size_t>(word)] = 0;
        while (bits != 0) {
            rows.push_back(word * 64 + __builtin_ctzll(bits));
            bits &= bits - 1;
        }
    }
}

std::vector<int> TakeChangedRows(int entry) {
    std::vector<int> rows;
    TakeChangedRows(entry, rows);
    return rows;
}

void ResetChangeMaps() {
    for (int entry = 0; entry < LogSenderCount; ++entry) {
        ReleaseChangeMap(entry);
    }
}

} // namespace vexa
