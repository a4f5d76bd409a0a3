// The grid model: a diff of each new copy of the rows against the last one, and cells
// built on demand from the rows it holds. It never reads the exchange client's rows itself:
// the window copies them under the exchange lock and hands the copy over.
#include "viewer/grid/gate_model.h"

#include "grid/cells/qt_alignment.h"

#include <QLocale>
#include <QPixmap>
#include <algorithm>
#include <cstring>
#include <limits>

namespace vexa {
namespace {

// Rows are packed records with no padding, so equal bytes mean equal rows.
bool SameRow(const TGateDesc& a, const TGateDesc& b) {
    // Compares the whole record byte by byte, so a row counts as changed when any byte differs,
    // whether or not a shown cell changes.
    return std::memcmp(&a, &b, sizeof(TGateDesc)) == 0;
}

} // namespace

// The decimal separator is read from the default QLocale once, here. After that, only
// SetDecimalSeparator changes what the traffic columns show.
TGateModel::TGateModel(QObject* parent)
    : QAbstractTableModel(parent), DecimalSeparator(QLocale().decimalPoint().toStdString()) {
    CellFont.setPointSize(FontPointSize);
}

// The table is flat: only the invisible root has rows, so a valid parent has none.
int TGateModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(GateRows.size());
}

int TGateModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

// Indices outside the held rows or columns get an empty value instead of reading past GateRows.
QVariant TGateModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 ||
        static_cast<std::size_t>(index.row()) >= GateRows.size() || index.column() < 0 ||
        index.column() >= ColumnCount) {
        return {};
    }
    const TGateDesc& row = GateRows[static_cast<std::size_t>(index.row())];
    const int column = index.column();
    // The line number is the row's position plus one. It follows the row's place in GateRows, not
    // its gateway number.
    const int line = index.row() + 1;
    switch (role) {
    // Icon columns give no text and text columns give no picture, so each cell shows only one of
    // the two.
    case Qt::DisplayRole:
        if (IsIconColumn(column)) {
            return {};
        }
        return QString::fromStdString(
            CellText(row, column, static_cast<std::size_t>(line), DecimalSeparator));
    case Qt::DecorationRole:
        if (!IsIconColumn(column)) {
            return {};
        }
        return Icon(CellIcon(row, column));
    // Hands out the picture number itself, without loading the image as DecorationRole does.
    case IconRole:
        if (!IsIconColumn(column)) {
            return {};
        }
        return CellIcon(row, column);
    case Qt::TextAlignmentRole:
        return static_cast<int>(QtAlignment(ColumnAlign(column)));
    case Qt::FontRole:
        return CellFont;
    case SortRole:
        return SortValue(row, column, line);
    default:
        return {};
    }
}

// Numbers sort as numbers, not as their texts, so gateway 9 comes before 10, which text order
// would reverse. Link sorts as 0 or 1, Network by the operator's place in TOperator and Level by
// its picture number. Unlisted columns fall back to their cell text.
QVariant TGateModel::SortValue(const TGateDesc& row, int column, int line) const {
    switch (column) {
    case ColumnLine:
        return line;
    case ColumnGate:
        return static_cast<qulonglong>(row.IDD);
    case ColumnLink:
        return static_cast<int>(row.Use != 0);
    case ColumnType:
        return static_cast<int>(row.Ver);
    case ColumnNetwork:
        return static_cast<int>(OperatorEntry(row.Oper.View()));
    case ColumnLevel:
        return SignalIcon(row.Ver, row.RSSI);
    case ColumnConnect:
        return static_cast<double>(row.ConnectTime);
    case ColumnDisconnect:
        return static_cast<double>(row.DisconnectTime);
    case ColumnTrafficIn:
        return static_cast<uint>(row.TrafficIn);
    case ColumnTrafficOut:
        return static_cast<uint>(row.TrafficOut);
    case ColumnPort:
        return static_cast<int>(row.PortNum1);
    case ColumnClientConnected:
        return static_cast<double>(row.ClientConnectTime);
    default:
        return QString::fromStdString(
            CellText(row, column, static_cast<std::size_t>(line), DecimalSeparator));
    }
}

// Only horizontal headers are served here; vertical ones get Qt's default handling.
QVariant TGateModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    if (section < 0 || section >= ColumnCount) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole: {
        // Titles set through SetHeaders take precedence; otherwise the built-in title is decoded
        // from UTF-8.
        if (Headers) {
            return (*Headers)[static_cast<std::size_t>(section)];
        }
        const std::string_view title = ColumnTitle(section);
        return QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
    }
    case Qt::TextAlignmentRole:
        return static_cast<int>(Qt::AlignCenter);
    default:
        return {};
    }
}

// Announces every column as changed, so attached views repaint all titles at once.
void TGateModel::SetHeaders(const std::array<QString, ColumnCount>& headers) {
    Headers = headers;
    emit headerDataChanged(Qt::Horizontal, 0, ColumnCount - 1);
}

// The steps run in this order: rows past the new end are removed, the shared rows are diffed, then
// new rows are appended. That way each begin/end pair sees the row count it expects. Example: with
// 3 rows held and 5 given, where rows 0 and 2 differ, dataChanged goes out for [0,0] and [2,2],
// then rows 3..4 are inserted.
void TGateModel::SetRows(const std::vector<TGateDesc>& rows) {
    // Line numbers are ints in the view; no server lists anywhere near this many.
    const std::size_t newSize = std::min<std::size_t>(
        rows.size(), static_cast<std::size_t>(std::numeric_limits<int>::max()));
    const std::size_t oldSize = GateRows.size();

    // Shrinking from 5 rows to 3 removes rows 3..4 before any dataChanged, so no signal names a
    // row that is gone.
    if (newSize < oldSize) {
        beginRemoveRows({}, static_cast<int>(newSize), static_cast<int>(oldSize - 1));
        GateRows.resize(newSize);
        endRemoveRows();
    }

    // Rows both copies have: one signal per run of changed rows. A line's number depends
    // only on its position, so unchanged rows stay as they are drawn.
    const std::size_t common = std::min(oldSize, newSize);
    std::size_t i = 0;
    while (i < common) {
        if (SameRow(GateRows[i], rows[i])) {
            ++i;
            continue;
        }
        const std::size_t first = i;
        while (i < common && !SameRow(GateRows[i], rows[i])) {
            GateRows[i] = rows[i];
            ++i;
        }
        emit dataChanged(index(static_cast<int>(first), 0),
                         index(static_cast<int>(i - 1), ColumnCount - 1));
    }

    if (newSize > oldSize) {
        beginInsertRows({}, static_cast<int>(oldSize), static_cast<int>(newSize - 1));
        GateRows.insert(GateRows.end(), rows.begin() + static_cast<std::ptrdiff_t>(oldSize),
                        rows.begin() + static_cast<std::ptrdiff_t>(newSize));
        endInsertRows();
    }

    // The counters are rebuilt from the held rows on every call, even when nothing changed.
    GateCounters = CountRows(GateRows);
}

// Only the traffic columns use the separator, so only their display texts are announced. An
// unchanged separator sends nothing.
void TGateModel::SetDecimalSeparator(const QString& separator) {
    const std::string value = separator.toStdString();
    if (value == DecimalSeparator) {
        return;
    }
    DecimalSeparator = value;
    if (!GateRows.empty()) {
        const int last = static_cast<int>(GateRows.size()) - 1;
        emit dataChanged(index(0, ColumnTrafficIn), index(last, ColumnTrafficOut),
                         {Qt::DisplayRole});
    }
}

// Pads the number to two digits: 7 gives ":/grid/07.png".
QString TGateModel::IconPath(int icon) {
    return QStringLiteral(":/grid/%1.png").arg(icon, 2, 10, QLatin1Char('0'));
}

// Numbers outside IconFirst..IconLast give a null icon and never touch the cache.
QIcon TGateModel::Icon(int icon) const {
    if (icon < IconFirst || icon > IconLast) {
        return {};
    }
    const auto slot = static_cast<std::size_t>(icon);
    // The slot is marked loaded before the load is tried, so a missing picture is tried only once
    // and then stays a null icon.
    if (!IconLoaded[slot]) {
        IconLoaded[slot] = true;
        const QPixmap picture(IconPath(icon));
        if (!picture.isNull()) {
            Icons[slot] = QIcon(picture);
        }
    }
    return Icons[slot];
}

} // namespace vexa
