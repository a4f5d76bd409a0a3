// Sorting the gateway list by a grid column. The rows themselves are reordered in RegTable
// (with their minute maps), so that a row's index, its Row and its grid line stay one and
// the same number; a grid only shows the new order. Refused while a synchronisation pass
// runs, which writes rows by index.
#pragma once

namespace vexa {

enum class TSortResult {
    Sorted,
    SyncRunning, // refused: a synchronisation pass is running
    BadColumn,   // refused: no such column
};

// Stable sort of rows 1..Count by the column's order (numbers as numbers, the picture
// columns by their hidden order, dates by time, texts byte by byte), ascending or
// descending. Afterwards Row = index for every row, every row has Change (its line
// changed: viewers are sent it again), the number index is rebuilt and TabChanged is set.
// Takes TablesLock itself; never blocks beyond it.
TSortResult SortRegTable(int column, bool descending);

} // namespace vexa
