// The gateway grid's lines as export cells; the texts come from the same cell rules the grid
// draws with, so a file says what the window showed.
#include "server/export/grid_export.h"

namespace vexa {

std::string GridExportCell(const TGridLine& line, int column, int lineNumber,
                           std::string_view decimalSeparator, std::string_view groupSeparator) {
    const TGateDesc& row = line.Row;
    switch (column) {
    case GridLink:
        return std::to_string(LinkOrder(row));
    case GridNetwork: {
        const int number = GridOperatorNumber(row.Oper.View());
        return number > 0 ? std::to_string(number) : std::string();
    }
    case GridLevel:
        return SignalLevel(row.Ver, row.RSSI) >= 0 ? std::to_string(row.RSSI) : std::string();
    case GridGateIP:
        return line.HasAddress ? Ipv4Text(line.Address) : std::string();
    default:
        return GridCellText(row, column, lineNumber, line.Index, decimalSeparator, groupSeparator);
    }
}

TExportTable GridExportTable(std::span<const TGridLine> lines, std::span<const int> columns,
                             const std::array<std::string, GridColumnCount>& headers,
                             std::string_view decimalSeparator, std::string_view groupSeparator) {
    TExportTable table;
    table.Header.reserve(columns.size());
    for (const int column : columns) {
        table.Header.push_back(column >= 0 && column < GridColumnCount
                                   ? headers[static_cast<std::size_t>(column)]
                                   : std::string());
    }
    table.Lines.reserve(lines.size());
    int lineNumber = 0;
    for (const TGridLine& line : lines) {
        ++lineNumber;
        std::vector<std::string> cells;
        cells.reserve(columns.size());
        for (const int column : columns) {
            cells.push_back(
                GridExportCell(line, column, lineNumber, decimalSeparator, groupSeparator));
        }
        table.Lines.push_back(std::move(cells));
    }
    return table;
}

} // namespace vexa
