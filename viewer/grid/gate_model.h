// TGateModel: the viewer's grid as a Qt table model over a copy of the server's rows. A
// refresh hands it the whole list once a second; it tells the view only what changed (rows
// inserted or removed at the end, one dataChanged per run of changed rows), so that tens of
// thousands of lines neither flicker nor get rebuilt. Cell texts are made when the view asks
// for them, never stored for every row.
#pragma once

#include "common/gate_desc.h"
#include "viewer/grid/grid_cells.h"

#include <QAbstractTableModel>
#include <QFont>
#include <QIcon>
#include <QString>
#include <array>
#include <optional>
#include <vector>

namespace vexa {

class TGateModel final : public QAbstractTableModel {
    Q_OBJECT

  public:
    // Data roles beyond Qt's own.
    enum TRole : int {
        // The cell's value for sorting: numbers as numbers (number, state, picture, times,
        // byte counts, port), texts as texts.
        SortRole = Qt::UserRole + 1,
        // The picture number of an icon cell (int), nothing for text cells.
        IconRole,
    };

    static constexpr int FontPointSize = 8;

    explicit TGateModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Takes the rows in their order (line i + 1 shows rows[i]) and tells attached views what
    // changed since the previous call. No rows: the header and no lines (an empty
    // placeholder line would only be something to select and search in).
    void SetRows(const std::vector<TGateDesc>& rows);
    // The rows held, as last set.
    const std::vector<TGateDesc>& Rows() const { return GateRows; }
    // The status-bar counters of the rows held; not Filled before the first SetRows.
    const TGateCounters& Counters() const { return GateCounters; }

    // The decimal separator of the traffic columns; the system locale's by default.
    void SetDecimalSeparator(const QString& separator);
    // The column titles of the operator's language; the built-in ones until set.
    void SetHeaders(const std::array<QString, ColumnCount>& headers);

    // The picture of an icon number: ":/grid/NN.png", loaded once; a null icon when the
    // picture is missing or the number is not one of the grid's.
    QIcon Icon(int icon) const;
    static QString IconPath(int icon);

  private:
    std::optional<std::array<QString, ColumnCount>> Headers;
    QVariant SortValue(const TGateDesc& row, int column, int line) const;

    std::vector<TGateDesc> GateRows;
    TGateCounters GateCounters;
    std::string DecimalSeparator;
    QFont CellFont;
    mutable std::array<QIcon, IconLast + 1> Icons;
    mutable std::array<bool, IconLast + 1> IconLoaded{};
};

} // namespace vexa
