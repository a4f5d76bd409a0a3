// The gateway grid as a table of texts for the export: the chosen columns of every line, in
// line order, each cell the text the grid holds (for picture columns their hidden text: the
// link state "1"/"2", the operator's number, the level byte). Plain C++ over copies of rows.
#pragma once

#include "grid/cells/server_grid_cells.h"
#include "server/core/grid_rows.h"
#include "server/export/table_export.h"

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace vexa {

// The grid's cell text of one line: `line` is its line number (column 0), the row's index
// in RegTable is column 1, and the address (column 10) is the one the line holds.
std::string GridExportCell(const TGridLine& line, int column, int lineNumber,
                           std::string_view decimalSeparator, std::string_view groupSeparator);

// What the workbook writes for that cell beyond its text: the line and row numbers, the
// traffic (kB, as shown) and the data count as numbers, the times as dates; a text else.
TExportValue GridExportValue(const TGridLine& line, int column, int lineNumber);

// `lines` in grid order (line 1 first); `columns` the grid columns to export, in order;
// `headers` the headers the grid shows. A column outside 0..21 gives empty cells.
TExportTable GridExportTable(std::span<const TGridLine> lines, std::span<const int> columns,
                             const std::array<std::string, GridColumnCount>& headers,
                             std::string_view decimalSeparator, std::string_view groupSeparator);

// The connection descriptions' save: the five columns the notes import reads back, in its
// order: line number, gateway number, identification, description, note.
inline constexpr std::array<int, 5> DescriptionColumns = {GridRow, GridGate, GridIdentification,
                                                          GridDescription, GridNote};

} // namespace vexa
