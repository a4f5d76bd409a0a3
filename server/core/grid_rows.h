// What a gateway grid is handed after a display tick: copies of the rows it has to draw
// again, taken under TablesLock by the core, so that a window never reads the tables while
// it paints. Plain data; a grid applies a batch in one go.
#pragma once

#include "common/gate_desc.h"

#include <cstdint>
#include <vector>

namespace vexa {

// One row as the grid shows it on line Row.Row.
struct TGridLine {
    int Index = 0; // its position in RegTable (1..Count)
    TGateDesc Row{};
    // The IPv4 address (network byte order) the row's gateway was last seen at, through the
    // gateway slot PacketType names; HasAddress false: none known, the cell is empty.
    bool HasAddress = false;
    std::uint32_t Address = 0;
    // A channel port or the server port of the row cannot be opened now.
    bool ListenerFailed = false;
};

struct TGridBatch {
    // Rows 1..Count after the tick: the grid has exactly Count lines.
    int Count = 0;
    // Lines holds every row (the first tick, a sort): the grid starts over.
    bool Whole = false;
    // The rows that changed, ascending by index.
    std::vector<TGridLine> Lines;
};

} // namespace vexa
