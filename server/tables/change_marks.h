// The change maps of the log senders: one bit per row for each of the 40 connections that
// stream the gateway list, so that a viewer is sent only the rows that changed. All calls
// hold TablesLock; marking never allocates and never blocks.
#pragma once

#include <vector>

namespace vexa {

// Connections that can stream the gateway list at once; entries 0..39.
inline constexpr int LogSenderCount = 40;

// Takes the lowest free entry and returns its index, or -1 when all 40 are taken. The new
// map starts with every row 1..Count() marked, so the sender's first take returns the whole
// list: the sender needs no separate "send everything" pass.
int AcquireChangeMap();
// Frees an entry for the next connection and clears its marks. Out-of-range or free
// entries are ignored.
void ReleaseChangeMap(int entry);
// Whether the entry is taken; false for out-of-range indexes.
bool ChangeMapActive(int entry);
// Marks row (0..40001) in every taken entry; other values are ignored.
void MarkRowChanged(int row);
// The rows marked in the entry, ascending, with their marks cleared. Empty for a free or
// out-of-range entry. The second form reuses the caller's buffer (cleared first).
std::vector<int> TakeChangedRows(int entry);
void TakeChangedRows(int entry, std::vector<int>& rows);

// Frees every entry (tests; process start is empty already).
void ResetChangeMaps();

} // namespace vexa
