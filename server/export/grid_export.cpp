// The gateway grid's lines as export cells; the texts come from the same cell rules the grid
// draws with, so a file says what the window showed.
#include "server/export/grid_export.h"

namespace vexa {

// Four columns differ from the grid's drawing. The link, network and level cells are pictures in
// the grid, so their hidden number is written instead. The address comes from the line rather than
// from the row. Every other column uses GridCellText, the grid's own cell text.
std::string GridExportCell(const TGridLine& line, int column, int lineNumber,
                           std::string_view decimalSeparator, std::string_view groupSeparator) {
    const TGateDesc& row = line.Row;
    switch (column) {
    case GridLink:
        return std::to_string(LinkOrder(row));
    case GridNetwork: {
        // An operator number of 0 or less leaves the cell empty.
        const int number = GridOperatorNumber(row.Oper.View());
        return number > 0 ? std::to_string(number) : std::string();
    }
    case GridLevel:
        // The raw RSSI is written only where SignalLevel gives a level of 0 or more; otherwise the
        // cell is empty.
        return SignalLevel(row.Ver, row.RSSI) >= 0 ? std::to_string(row.RSSI) : std::string();
    case GridGateIP:
        // A line without an address gives an empty cell instead of a formatted zero address.
        return line.HasAddress ? Ipv4Text(line.Address) : std::string();
    default:
        return GridCellText(row, column, lineNumber, line.Index, decimalSeparator, groupSeparator);
    }
}

TExportValue GridExportValue(const TGridLine& line, int column, int lineNumber) {
    const TGateDesc& row = line.Row;
    const auto number = [](double value) {
        return TExportValue{TExportValue::TKind::Number, value};
    };
    const auto date = [](double value) {
        // A time of 0 or less means there is none: the value stays a text, so the workbook writes
        // only the cell's text.
        return value > 0 ? TExportValue{TExportValue::TKind::Date, value} : TExportValue{};
    };
    // Thousandths of a kilobyte rounded as the grid rounds them, so the cell shows its text.
    const auto kilobytes = [](std::uint32_t bytes) {
        // The 64-bit product keeps the largest 32-bit count from overflowing, and adding 512
        // rounds half up. For example, 1536 bytes give (1536000 + 512) / 1024 = 1500 thousandths,
        // which is 1.5.
        return static_cast<double>((std::uint64_t{bytes} * 1000 + 512) / 1024) / 1000;
    };
    switch (column) {
    case GridRow:
        return number(lineNumber);
    case GridIndex:
        return number(line.Index);
    case GridConnect:
        return date(row.ConnectTime);
    case GridDisconnect:
        // A row carrying a deletion mark exports no disconnect date.
        return HasDeletionMark(row) ? TExportValue{} : date(row.DisconnectTime);
    case GridClientConnected:
        return date(row.ClientConnectTime);
    case GridTrafficIn:
        return number(kilobytes(TrafficInBytes(row)));
    case GridTrafficOut:
        return number(kilobytes(TrafficOutBytes(row)));
    case GridData:
        // A data count of zero stays a text value, so the workbook writes the cell's text.
        return row.OnUnit > 0 ? number(row.OnUnit) : TExportValue{};
    default:
        return {};
    }
}

TExportTable GridExportTable(std::span<const TGridLine> lines, std::span<const int> columns,
                             const std::array<std::string, GridColumnCount>& headers,
                             std::string_view decimalSeparator, std::string_view groupSeparator) {
    TExportTable table;
    table.Header.reserve(columns.size());
    // An unknown column still gets an empty header, so each header stays above its own cells.
    for (const int column : columns) {
        table.Header.push_back(column >= 0 && column < GridColumnCount
                                   ? headers[static_cast<std::size_t>(column)]
                                   : std::string());
    }
    table.Lines.reserve(lines.size());
    table.Values.reserve(lines.size());
    int lineNumber = 0;
    for (const TGridLine& line : lines) {
        // Line numbers start at 1 and follow the order of the span, matching column 0 of the grid.
        ++lineNumber;
        std::vector<std::string> cells;
        std::vector<TExportValue> values;
        cells.reserve(columns.size());
        values.reserve(columns.size());
        for (const int column : columns) {
            cells.push_back(
                GridExportCell(line, column, lineNumber, decimalSeparator, groupSeparator));
            // Cells and values are filled in the same loop, so Values stays parallel to Lines with
            // one entry per column.
            values.push_back(GridExportValue(line, column, lineNumber));
        }
        table.Lines.push_back(std::move(cells));
        table.Values.push_back(std::move(values));
    }
    return table;
}

} // namespace vexa
