// The grid model: batches in, cells out. Lines are addressed by the row's Row, which the
// core keeps equal to its index, so a batch never needs a search; a line number out of
// range (a row the core has not repaired yet) is skipped rather than trusted.
#include "server/ui/gateway_grid_model.h"

#include "grid/cells/qt_alignment.h"

#include <QLocale>
#include <QPixmap>
#include <algorithm>
#include <limits>

namespace vexa {
namespace {

// Builds the QString from the view's exact byte range, so no terminating zero is needed.
QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Link, network and level cells show a picture only: data gives them no display text, and the
// delegate drops their text area.
bool PictureOnly(int column) {
    return column == GridLink || column == GridNetwork || column == GridLevel;
}

} // namespace

// Headers start from the built-in titles and the separators from the default QLocale; SetHeaders
// and SetSeparators can replace both.
TGatewayGridModel::TGatewayGridModel(std::filesystem::path images, QObject* parent)
    : QAbstractTableModel(parent), Images(std::move(images)) {
    for (int column = 0; column < GridColumnCount; ++column) {
        Headers[static_cast<std::size_t>(column)] = FromUtf8(GridColumnTitle(column));
    }
    const QLocale locale;
    SetSeparators(locale.decimalPoint(), locale.groupSeparator());
    CellFont.setPointSize(FontPointSize);
    TwoPortsFont.setPointSize(TwoPortsPointSize);
}

int TGatewayGridModel::rowCount(const QModelIndex& parent) const {
    // A flat table: only the invisible root has rows and columns.
    return parent.isValid() ? 0 : static_cast<int>(Lines.size());
}

int TGatewayGridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : GridColumnCount;
}

// Columns without a case get an empty name, which Icon turns into no icon.
QString TGatewayGridModel::Picture(const TShownLine& line, int column) const {
    switch (column) {
    case GridLink:
        return FromUtf8(LinkPicture(line.Row));
    case GridType:
        return FromUtf8(TypePicture(line.Row.Ver));
    case GridNetwork:
        return FromUtf8(GridOperatorPicture(GridOperatorNumber(line.Row.Oper.View())));
    case GridLevel:
        // The level picture uses the kept Signal, not the row's current RSSI.
        return QString::fromStdString(SignalPicture(line.Signal));
    case GridPort:
        return FromUtf8(PortBulletPicture(PortBullet(line.Row, line.ListenerFailed)));
    default:
        return {};
    }
}

// The cache also stores failures: a missing file is kept as an empty QIcon, so the disk is not
// read again for that name. Icons is mutable so that const data() can fill it.
QIcon TGatewayGridModel::Icon(const QString& name) const {
    if (name.isEmpty()) {
        return {};
    }
    auto found = Icons.constFind(name);
    if (found == Icons.constEnd()) {
        const std::filesystem::path file = Images / (name.toStdString() + ".png");
        const QPixmap picture(QString::fromStdString(file.string()));
        found = Icons.insert(name, picture.isNull() ? QIcon() : QIcon(picture));
    }
    return *found;
}

QVariant TGatewayGridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 ||
        static_cast<std::size_t>(index.row()) >= Lines.size() || index.column() < 0 ||
        index.column() >= GridColumnCount) {
        return {};
    }
    const TShownLine& line = Lines[static_cast<std::size_t>(index.row())];
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
        if (PictureOnly(column)) {
            return {};
        }
        // The address comes from the line's own fields; a line without one shows empty text.
        if (column == GridGateIP) {
            return line.HasAddress ? QString::fromStdString(Ipv4Text(line.Address)) : QString();
        }
        // Gets the 1-based line number and the separators, so number texts follow the locale set
        // by SetSeparators.
        return QString::fromStdString(GridCellText(line.Row, column, index.row() + 1, line.Index,
                                                   DecimalSeparator, GroupSeparator));
    case Qt::DecorationRole:
        return Icon(Picture(line, column));
    case PictureRole:
        return Picture(line, column);
    // Picture columns sort by a hidden value: the link order, the operator number (empty when 0 or
    // less), and RSSI only while a level is known. Other columns fall back to their display text
    // through a recursive call.
    case SortTextRole:
        switch (column) {
        case GridLink:
            return QString::number(LinkOrder(line.Row));
        case GridNetwork: {
            const int number = GridOperatorNumber(line.Row.Oper.View());
            return number > 0 ? QString::number(number) : QString();
        }
        case GridLevel:
            return line.Signal >= 0 ? QString::number(line.Row.RSSI) : QString();
        default:
            return data(index, Qt::DisplayRole);
        }
    case Qt::TextAlignmentRole:
        return static_cast<int>(QtAlignment(GridColumnAlign(column)));
    case Qt::FontRole:
        // The port cell of a row whose ports take two lines uses the 7-point font.
        return column == GridPort && PortTwoLines(line.Row) ? TwoPortsFont : CellFont;
    default:
        return {};
    }
}

QVariant TGatewayGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    if (section < 0 || section >= GridColumnCount) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
        return Headers[static_cast<std::size_t>(section)];
    case Qt::TextAlignmentRole:
        return static_cast<int>(Qt::AlignCenter);
    default:
        return {};
    }
}

void TGatewayGridModel::SetHeaders(const std::array<QString, GridColumnCount>& headers) {
    Headers = headers;
    // One signal covers every section, so the header re-lays out its captions once.
    emit headerDataChanged(Qt::Horizontal, 0, GridColumnCount - 1);
}

void TGatewayGridModel::SetSeparators(const QString& decimal, const QString& group) {
    DecimalSeparator = decimal.toStdString();
    GroupSeparator = group.toStdString();
    // Only the two traffic columns are told to redraw. With no lines nothing is emitted, since
    // last would be -1.
    if (!Lines.empty()) {
        const int last = static_cast<int>(Lines.size()) - 1;
        emit dataChanged(index(0, GridTrafficIn), index(last, GridTrafficOut), {Qt::DisplayRole});
    }
}

// Rebuilds plain TGridLine values from the shown lines; the kept Signal is not part of them.
std::vector<TGridLine> TGatewayGridModel::LinesCopy() const {
    std::vector<TGridLine> lines;
    lines.reserve(Lines.size());
    for (const TShownLine& shown : Lines) {
        TGridLine& line = lines.emplace_back();
        line.Index = shown.Index;
        line.Row = shown.Row;
        line.HasAddress = shown.HasAddress;
        line.Address = shown.Address;
        line.ListenerFailed = shown.ListenerFailed;
    }
    return lines;
}

void TGatewayGridModel::Take(TShownLine& shown, TGridLine&& line) const {
    // The address as the core gives it, never what the line showed before: after a move
    // or a deletion the line holds another gateway. An offline row gets the last address of
    // its own gateway from the core. A level kept through an RSSI of 0 is kept only for the
    // same gateway, for the same reason.
    if (shown.Row.IDD != line.Row.IDD) {
        shown.Signal = -1;
    }
    shown.Row = line.Row;
    shown.Index = line.Index;
    shown.ListenerFailed = line.ListenerFailed;
    shown.HasAddress = line.HasAddress;
    shown.Address = line.Address;
    const int level = SignalLevel(line.Row.Ver, line.Row.RSSI);
    // A negative level leaves Signal as it was, so the last level stays on screen; after a gateway
    // change it stays -1.
    if (level >= 0) {
        shown.Signal = level;
    }
}

void TGatewayGridModel::ApplyBatch(TGridBatch&& batch) {
    ++Batches;
    // The clamp keeps a negative or huge count from sizing Lines; e.g. -3 gives an empty grid.
    const std::size_t count = static_cast<std::size_t>(std::clamp(batch.Count, 0, 65535));
    // Row is 1-based. Row 0 or a row past count maps to the largest size_t, which every caller's
    // bounds check rejects; e.g. with count 10, Row 10 lands on index 9 and Row 11 is dropped.
    const auto lineOf = [count](const TGridLine& line) -> std::size_t {
        const std::size_t row = line.Row.Row;
        return row >= 1 && row <= count ? row - 1 : std::numeric_limits<std::size_t>::max();
    };

    // A whole batch resets the model: every line starts blank with Signal -1, so lines missing
    // from the batch show empty.
    if (batch.Whole) {
        beginResetModel();
        Lines.assign(count, TShownLine{});
        for (TGridLine& line : batch.Lines) {
            const std::size_t at = lineOf(line);
            if (at < count) {
                Take(Lines[at], std::move(line));
            }
        }
        endResetModel();
        return;
    }

    const std::size_t oldSize = Lines.size();
    // The tail is removed first, so views drop those rows before any data changes.
    if (count < oldSize) {
        beginRemoveRows({}, static_cast<int>(count), static_cast<int>(oldSize - 1));
        Lines.resize(count);
        endRemoveRows();
    }
    const std::size_t kept = Lines.size();
    // New lines are filled inside the insert bracket, so views first see them with their data.
    // Rows for older lines wait for the loop below, and moved lines are not taken twice.
    if (count > kept) {
        beginInsertRows({}, static_cast<int>(kept), static_cast<int>(count - 1));
        Lines.resize(count);
        for (TGridLine& line : batch.Lines) {
            const std::size_t at = lineOf(line);
            if (at >= kept && at < count) {
                Take(Lines[at], std::move(line));
            }
        }
        endInsertRows();
    }

    // first starts above any index and last at 0, so when no row lands on an old line first stays
    // greater than last and no signal goes out.
    std::size_t first = std::numeric_limits<std::size_t>::max();
    std::size_t last = 0;
    for (TGridLine& line : batch.Lines) {
        const std::size_t at = lineOf(line);
        if (at < kept) {
            Take(Lines[at], std::move(line));
            first = std::min(first, at);
            last = std::max(last, at);
        }
    }
    if (first <= last && last < kept) {
        // One signal for the batch: the view repaints what of the span it shows.
        ++ChangedSignals;
        emit dataChanged(index(static_cast<int>(first), 0),
                         index(static_cast<int>(last), GridColumnCount - 1));
    }
}

} // namespace vexa
