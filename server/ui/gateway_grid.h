// The gateway grid of the server's main window: the table view over TGatewayGridModel with
// its column widths, hidden and optional columns, the header click that asks the core to
// sort, the search panel below it and the context menu. It holds no rows of its own beyond
// the model's copy and sorts nothing itself: the rows are reordered by the core.
#pragma once

#include "grid/cells/server_grid_cells.h"
#include "server/core/grid_rows.h"
#include "server/export/table_export.h"
#include "server/fixedport/connection_model.h"
#include "server/tables/sort_rows.h"

#include <QString>
#include <QWidget>
#include <array>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

class QAction;
class QMenu;
class QTableView;

namespace vexa {

class TGatewayGridModel;
class TGridHeader;
class TSearchBar;
struct TSearchTexts;

struct TGridTexts {
    // Column headers; by default the built-in ones.
    std::array<QString, GridColumnCount> Headers;
    bool Russian = true;
};

class TGatewayGrid final : public QWidget {
    Q_OBJECT

  public:
    using TWidths = std::array<int, GridColumnCount>;
    // The header's strip above the captions where the sort mark is drawn: the mark never
    // takes the place of letters, however narrow the column.
    static constexpr int SortMarkRoom = 6;

    TGatewayGrid(const std::filesystem::path& images, const TGridTexts& texts,
                 const TSearchTexts& searchTexts, QWidget* parent = nullptr);

    // One display tick's rows. The first one also attaches the context menu.
    void ApplyBatch(TGridBatch&& batch);
    // Asks the core to sort by the column (the same column again reverses the order) and
    // shows the new order; a refusal leaves the grid as it is.
    TSortResult SortByColumn(int column);
    // Traffic columns and the channel-port column, as the settings say.
    void ShowOptionalColumns(bool traffic, bool ports);

    // The lines and the shown columns with their headers, as an export writes them.
    TExportTable ExportTable() const;
    // The connection descriptions' save: DescriptionColumns of every line, shown or not.
    TExportTable DescriptionsTable() const;
    // Replaces the headers and the search panel's texts (a language switch).
    void SetTexts(const TGridTexts& texts, const TSearchTexts& searchTexts);

    // Widths of every column (those hidden keep their last width); 0 stays the default.
    TWidths ColumnWidths() const { return Widths; }
    void SetColumnWidths(const TWidths& widths);

    QTableView* View() const { return Table; }
    TGatewayGridModel* Model() const { return GridModel; }
    TSearchBar* Search() const { return SearchPanel; }
    QAction* SearchToggle() const { return ToggleSearch; }
    // "Терминал" (Ctrl+T) of the context menu: hidden until the settings switch it on.
    QAction* TerminalAction() const { return TerminalItem; }
    void ShowTerminalItem(bool visible);
    // nullptr until the first batch has arrived.
    QMenu* ContextMenu() const { return Menu; }
    // "График выхода на связь" of the context menu; whoever shows the chart connects it.
    QAction* ChartAction() const { return ShowChart; }

    // The context menu's connection items, captioned by SetMenuTexts.
    QAction* AddConnectionAction() const { return AddConnection; }
    QAction* EditConnectionAction() const { return EditConnection; }
    QAction* DeleteConnectionAction() const { return DeleteConnection; }
    // Captions of the context menu's items, by their language keys; absent keys keep the
    // built-in captions.
    void SetMenuTexts(const std::function<QString(const char*, const char*)>& text);
    // The selected lines with the numbers they show, first line first.
    std::vector<TShownRow> SelectedRows() const;

  signals:
    // The sort was refused; the text says why, for the message panel.
    void SortRefused(const QString& text);
    void AddConnectionRequested();
    // gridRow: the 1-based line the operator chose (the current one, else the first selected).
    void EditConnectionRequested(int gridRow);
    void DeleteConnectionsRequested(const std::vector<TShownRow>& rows);
    // "Терминал" for the number column's text of the first selected line.
    void TerminalRequested(const QString& gateText);

  private:
    TExportTable ExportTableOf(std::span<const int> columns) const;
    void AttachContextMenu();
    // A width at the column's default (or at its caption's, set here before) is made its
    // caption's in the current language when that is wider; any other is the operator's.
    int ShownWidth(int column, int width);
    int ChosenLine() const;

    TGatewayGridModel* GridModel = nullptr;
    QTableView* Table = nullptr;
    TGridHeader* Header = nullptr;
    TSearchBar* SearchPanel = nullptr;
    QAction* ToggleSearch = nullptr;
    QAction* AddConnection = nullptr;
    QAction* EditConnection = nullptr;
    QAction* DeleteConnection = nullptr;
    QAction* ShowChart = nullptr;
    QAction* TerminalItem = nullptr;
    QMenu* Menu = nullptr;
    TWidths Widths{};
    TWidths CaptionWidths{}; // the widths ShownWidth gave, per column
    bool Russian = true;
    int SortColumn = -1;
    bool SortDescending = false;
};

} // namespace vexa
