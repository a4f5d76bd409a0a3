// TGatewayGridModel: the server's gateway grid as a Qt table model over copies of the rows
// that the display tick hands over (TGridBatch). It never reads the tables: the core copies
// under TablesLock, the model keeps the copy, and cell texts and pictures are made only
// when the view asks for them. One batch is one dataChanged, however many rows it holds.
#pragma once

#include "grid/cells/server_grid_cells.h"
#include "server/core/grid_rows.h"

#include <QAbstractTableModel>
#include <QFont>
#include <QHash>
#include <QIcon>
#include <QString>
#include <array>
#include <filesystem>
#include <vector>

namespace vexa {

class TGatewayGridModel final : public QAbstractTableModel {
    Q_OBJECT

  public:
    enum TRole : int {
        // The hidden text of a picture column ("1"/"2" for the link, the operator's number,
        // the level byte), the text of every other column.
        SortTextRole = Qt::UserRole + 1,
        // The picture's file name without ".png" (empty when none).
        PictureRole,
    };

    static constexpr int FontPointSize = 8;
    static constexpr int TwoPortsPointSize = 7;

    // Pictures come from "<images>/<name>.png"; a missing file leaves the cell without one.
    explicit TGatewayGridModel(std::filesystem::path images, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Applies one display tick: the grid gets batch.Count lines (lines past it leave, new
    // lines start empty), each row in the batch lands on its line (Row), and the views are
    // told once. A whole batch starts over.
    void ApplyBatch(TGridBatch&& batch);
    // The headers from the language file ("S0".."S21"); an empty text is an empty header.
    void SetHeaders(const std::array<QString, GridColumnCount>& headers);
    void SetSeparators(const QString& decimal, const QString& group);

    // Every line as the grid holds it, line 1 first (what an export writes).
    std::vector<TGridLine> LinesCopy() const;
    const std::string& Decimal() const { return DecimalSeparator; }
    const std::string& Group() const { return GroupSeparator; }
    const QString& Header(int column) const { return Headers.at(static_cast<std::size_t>(column)); }

    // For tests and the benchmark.
    const TGateDesc& RowOnLine(int line) const {
        return Lines.at(static_cast<std::size_t>(line)).Row;
    }
    int IndexOnLine(int line) const { return Lines.at(static_cast<std::size_t>(line)).Index; }
    int BatchesApplied() const { return Batches; }
    int DataChangedSignals() const { return ChangedSignals; }

  private:
    struct TShownLine {
        TGateDesc Row{};
        int Index = 0;
        bool HasAddress = false;
        std::uint32_t Address = 0;
        int Signal = -1; // the level last shown; RSSI 0 leaves it
        bool ListenerFailed = false;
    };

    void Take(TShownLine& shown, TGridLine&& line) const;
    QString Picture(const TShownLine& line, int column) const;
    QIcon Icon(const QString& name) const;

    std::filesystem::path Images;
    std::vector<TShownLine> Lines;
    std::array<QString, GridColumnCount> Headers;
    std::string DecimalSeparator;
    std::string GroupSeparator;
    QFont CellFont;
    QFont TwoPortsFont;
    mutable QHash<QString, QIcon> Icons;
    int Batches = 0;
    int ChangedSignals = 0;
};

} // namespace vexa
