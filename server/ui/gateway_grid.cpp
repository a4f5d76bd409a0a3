/*
 * Builds the gateway table widget: a QTableView over a TGatewayGridModel, a header that draws the
 * sort triangle in its own strip above the captions, a delegate that places each cell's picture, a
 * search panel below, and a context menu. Batches from the core reach the model through
 * ApplyBatch, and the first one attaches the menu. A header click calls SortRegTable and, once
 * sorted, reloads the model from SnapshotGridRows. Widths records each column's last nonzero
 * width, and CaptionWidths holds the caption-based width ShownWidth last chose, so a language
 * switch widens only the columns the operator has not resized.
 */
#include "server/ui/gateway_grid.h"

#include "grid/widgets/search_bar.h"
#include "server/export/grid_export.h"
#include "server/tables/grid_copy.h"
#include "server/ui/gateway_grid_model.h"

#include <QAction>
#include <QFontMetrics>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QPolygonF>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

namespace vexa {
namespace {

// Every line's height in pixels; the vertical header is fixed at this size.
constexpr int LineHeight = 32;
// Width of GridRow, which cannot be resized and is skipped by SetTexts and SetColumnWidths.
constexpr int FixedColumnWidth = 60;

// The stated widths suit the font they were chosen with; in a wider one (a Linux desktop's)
// they would cut the dates, so a date column is at least as wide as a date and time.
int DefaultWidth(int column, const QFontMetrics& metrics) {
    const int stated = GridColumnWidth(column);
    if (column != GridConnect && column != GridDisconnect) {
        return stated;
    }
    // The sample date-time's advance plus 12 pixels of margin; e.g. a stated 100 and a text
    // advance of 120 gives 132.
    return std::max(stated, metrics.horizontalAdvance(QStringLiteral("00.00.0000 00:00:00")) + 12);
}

// Where each cell's picture sits: the type's under its number, the others in the middle
// of their cell (they have no text beside them).
class TGridDelegate final : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

  protected:
    // Starts from the base options and adjusts only four kinds of column; the rest keep Qt's
    // defaults.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        switch (index.column()) {
        case GridType:
            option->decorationPosition = QStyleOptionViewItem::Bottom;
            option->decorationAlignment = Qt::AlignHCenter | Qt::AlignBottom;
            option->decorationSize = QSize(20, 16);
            option->displayAlignment = Qt::AlignHCenter | Qt::AlignTop;
            break;
        case GridLink:
        case GridNetwork:
        case GridLevel:
            option->decorationAlignment = Qt::AlignCenter;
            option->decorationSize = QSize(32, 25);
            // Clearing HasDisplay keeps the style from reserving room for text, so the picture can
            // sit in the middle; the model also returns no display text for these columns.
            option->features &= ~QStyleOptionViewItem::HasDisplay;
            break;
        case GridPort:
            option->decorationSize = QSize(16, 13);
            break;
        default:
            break;
        }
    }
};

} // namespace

// The column headers, with the sort mark above the caption instead of beside it.
class TGridHeader final : public QHeaderView {
  public:
    explicit TGridHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {}

    // A section of -1, the initial value, draws nothing; update() repaints at once so the triangle
    // moves with the sort.
    void SetSortMark(int section, Qt::SortOrder order) {
        MarkSection = section;
        MarkOrder = order;
        viewport()->update();
    }
    // Asks for SortMarkRoom more pixels than the base height, which gives the triangle its own
    // strip.
    QSize sizeHint() const override {
        QSize size = QHeaderView::sizeHint();
        size.rheight() += TGatewayGrid::SortMarkRoom;
        return size;
    }

  protected:
    void paintEvent(QPaintEvent* event) override {
        // The base class draws sections and captions first; the triangle is painted over them.
        QHeaderView::paintEvent(event);
        // Nothing is drawn before the first successful sort, or while the sorted column is hidden.
        if (MarkSection < 0 || isSectionHidden(MarkSection)) {
            return;
        }
        // A small triangle in the caption's colour above it, pointing up for ascending
        // order.
        const qreal middle = sectionViewportPosition(MarkSection) + sectionSize(MarkSection) / 2.0;
        const qreal top = 1.0;
        // With SortMarkRoom 6 the triangle spans y 1 to 5.5, inside the strip that sizeHint added.
        const qreal bottom = TGatewayGrid::SortMarkRoom - 0.5;
        constexpr qreal HalfWidth = 4.0;
        const QPolygonF mark =
            MarkOrder == Qt::AscendingOrder
                ? QPolygonF{{middle - HalfWidth, bottom},
                            {middle + HalfWidth, bottom},
                            {middle, top}}
                : QPolygonF{{middle - HalfWidth, top}, {middle + HalfWidth, top}, {middle, bottom}};
        QPainter painter(viewport());
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::WindowText));
        painter.drawPolygon(mark);
    }

  private:
    // Stays -1 until SortByColumn succeeds and calls SetSortMark.
    int MarkSection = -1;
    Qt::SortOrder MarkOrder = Qt::AscendingOrder;
};

TGatewayGrid::TGatewayGrid(const std::filesystem::path& images, const TGridTexts& texts,
                           const TSearchTexts& searchTexts, QWidget* parent)
    : QWidget(parent), Russian(texts.Russian) {
    GridModel = new TGatewayGridModel(images, this);
    GridModel->SetHeaders(texts.Headers);
    Table = new QTableView(this);
    // Kept as a TGridHeader so that SortByColumn can set the sort mark on it.
    Header = new TGridHeader(Table);
    Table->setHorizontalHeader(Header);
    Table->setModel(GridModel);
    Table->setItemDelegate(new TGridDelegate(Table));
    Table->setSelectionBehavior(QAbstractItemView::SelectRows);
    Table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Table->setIconSize(QSize(32, 25));
    Table->setWordWrap(false);
    Table->verticalHeader()->hide();
    // Fixed line heights let the view place 40000 lines without measuring any of them.
    Table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    Table->verticalHeader()->setDefaultSectionSize(LineHeight);
    QHeaderView* header = Table->horizontalHeader();
    header->setSectionsClickable(true);
    // Qt's own indicator stays off because TGridHeader draws the mark, and sorting goes through
    // SortByColumn rather than through the view.
    header->setSortIndicatorShown(false);
    header->setHighlightSections(false);
    // Hidden columns also get a width, so that showing them later has one to use.
    for (int column = 0; column < GridColumnCount; ++column) {
        const int width = DefaultWidth(column, Table->fontMetrics());
        Widths[static_cast<std::size_t>(column)] = width;
        Table->setColumnWidth(column, width);
        Table->setColumnHidden(column, GridColumnHidden(column));
    }
    // The row-number column is fixed after the loop; the resize signal is not connected yet, so
    // Widths keeps its default width for it.
    header->setSectionResizeMode(GridRow, QHeaderView::Fixed);
    Table->setColumnWidth(GridRow, FixedColumnWidth);
    // Connected only after the initial widths, so from here on every nonzero resize, whether by
    // the operator or by code, is recorded.
    connect(header, &QHeaderView::sectionResized, this, [this](int column, int, int size) {
        // Hiding a column resizes it to 0; its width is what it had before.
        if (column >= 0 && column < GridColumnCount && size > 0) {
            Widths[static_cast<std::size_t>(column)] = size;
        }
    });
    connect(header, &QHeaderView::sectionClicked, this,
            [this](int column) { SortByColumn(column); });

    // The search bar works on the table view itself. ToggleSearch starts checked to match the
    // visible panel.
    SearchPanel = new TSearchBar(*Table, this, searchTexts);
    ToggleSearch = new QAction(this);
    ToggleSearch->setCheckable(true);
    ToggleSearch->setChecked(true);
    connect(ToggleSearch, &QAction::toggled, SearchPanel, &QWidget::setVisible);
    // Made with the grid so that its caption follows the language before the menu exists.
    ShowChart = new QAction(QStringLiteral("График выхода на связь"), this);

    AddConnection = new QAction(QStringLiteral("Добавить нерегистрируемое подключение"), this);
    EditConnection = new QAction(QStringLiteral("Редактировать подключение"), this);
    DeleteConnection = new QAction(QStringLiteral("Удалить подключение из списка"), this);
    connect(AddConnection, &QAction::triggered, this, [this] { emit AddConnectionRequested(); });
    connect(EditConnection, &QAction::triggered, this, [this] {
        // ChosenLine returns 0 when nothing is selected, so no request is sent.
        if (const int line = ChosenLine(); line > 0) {
            emit EditConnectionRequested(line);
        }
    });
    connect(Table, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.isValid()) {
            emit EditConnectionRequested(index.row() + 1);
        }
    });
    connect(DeleteConnection, &QAction::triggered, this, [this] {
        // SelectedRows comes sorted by line, so the receiver sees the lines in order.
        std::vector<TShownRow> rows = SelectedRows();
        if (!rows.empty()) {
            emit DeleteConnectionsRequested(rows);
        }
    });

    TerminalItem = new QAction(this);
    TerminalItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
    // Added to the table with this context, so Ctrl+T reaches the action only while the table or a
    // child of it has focus.
    TerminalItem->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    TerminalItem->setVisible(false);
    Table->addAction(TerminalItem);
    connect(TerminalItem, &QAction::triggered, this, [this] {
        // One index per fully selected row, taken in the GridGate column, so data() returns that
        // column's text.
        const QModelIndexList selected = Table->selectionModel()->selectedRows(GridGate);
        if (selected.isEmpty()) {
            return;
        }
        // The selection keeps the order in which rows were picked, so the lowest row is chosen;
        // e.g. with rows 7 and 3 selected, row 3's text is sent.
        const QModelIndex first = *std::min_element(
            selected.begin(), selected.end(),
            [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
        emit TerminalRequested(first.data(Qt::DisplayRole).toString());
    });

    // The table takes all spare height through stretch 1, and the search panel sits below it with
    // no margin or gap.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Table, 1);
    layout->addWidget(SearchPanel);
}

void TGatewayGrid::SetTexts(const TGridTexts& texts, const TSearchTexts& searchTexts) {
    Russian = texts.Russian;
    // Headers change before the loop because ShownWidth measures the new captions through
    // GridModel->Header.
    GridModel->SetHeaders(texts.Headers);
    SearchPanel->SetTexts(searchTexts);
    // A column still at its default width takes its caption's, which the language decides.
    for (int column = 0; column < GridColumnCount; ++column) {
        if (column == GridRow) {
            continue;
        }
        const int width = Widths[static_cast<std::size_t>(column)];
        const int shown = ShownWidth(column, width);
        if (shown != width) {
            Widths[static_cast<std::size_t>(column)] = shown;
            // A hidden column gets the new width only in Widths; ShowOptionalColumns applies it
            // when the column reappears.
            if (!Table->isColumnHidden(column)) {
                Table->setColumnWidth(column, shown);
            }
        }
    }
}

// Example: a stated width of 80, no earlier automatic width (0), a width of 80, and a caption
// measuring 90 give max(80, 104) = 104, which is stored. A later call with 104 is recomputed from
// the current caption, while 95 is returned unchanged.
int TGatewayGrid::ShownWidth(int column, int width) {
    const int stated = DefaultWidth(column, Table->fontMetrics());
    // A reference, so the result is stored per column for the next call's comparison.
    int& automatic = CaptionWidths[static_cast<std::size_t>(column)];
    if (width != stated && width != automatic) {
        return width; // the operator's
    }
    // The caption's margins in the header's style, and a little air.
    constexpr int CaptionMargin = 14;
    const int caption = Header->fontMetrics().horizontalAdvance(GridModel->Header(column));
    automatic = std::max(stated, caption + CaptionMargin);
    return automatic;
}

void TGatewayGrid::ApplyBatch(TGridBatch&& batch) {
    GridModel->ApplyBatch(std::move(batch));
    // Until a batch arrives the table has no custom menu, and right clicks show nothing of this
    // grid.
    if (!Menu) {
        AttachContextMenu();
    }
}

void TGatewayGrid::AttachContextMenu() {
    // Parented to the grid, so it is deleted with it. TerminalItem stays hidden in it until
    // ShowTerminalItem(true) is called.
    Menu = new QMenu(this);
    Menu->addAction(TerminalItem);
    Menu->addAction(ShowChart);
    Menu->addAction(AddConnection);
    Menu->addAction(EditConnection);
    Menu->addAction(DeleteConnection);
    Menu->addSeparator();
    Menu->addAction(ToggleSearch);
    // CustomContextMenu turns right clicks into the signal below. The point arrives in viewport
    // coordinates and is mapped to global ones for popup.
    Table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(Table, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { Menu->popup(Table->viewport()->mapToGlobal(at)); });
}

// text gets a key and the built-in caption and returns the caption to use. Only the three
// connection items are recaptioned here.
void TGatewayGrid::SetMenuTexts(const std::function<QString(const char*, const char*)>& text) {
    AddConnection->setText(text("N22", "Добавить нерегистрируемое подключение"));
    EditConnection->setText(text("N21", "Редактировать подключение"));
    DeleteConnection->setText(text("N3", "Удалить подключение из списка"));
}

// Pairs each selected row with its 1-based line and the IDD of the row on it, skipping indexes
// past rowCount, then sorts by line because selectedRows follows selection order.
std::vector<TShownRow> TGatewayGrid::SelectedRows() const {
    std::vector<TShownRow> rows;
    const QModelIndexList selected = Table->selectionModel()->selectedRows();
    for (const QModelIndex& index : selected) {
        const int line = index.row();
        if (line >= 0 && line < GridModel->rowCount()) {
            rows.push_back({line + 1, GridModel->RowOnLine(line).IDD});
        }
    }
    std::sort(rows.begin(), rows.end(),
              [](const TShownRow& a, const TShownRow& b) { return a.GridRow < b.GridRow; });
    return rows;
}

int TGatewayGrid::ChosenLine() const {
    const QModelIndex current = Table->currentIndex();
    if (current.isValid() && Table->selectionModel()->isRowSelected(current.row())) {
        return current.row() + 1;
    }
    const std::vector<TShownRow> rows = SelectedRows();
    return rows.empty() ? 0 : rows.front().GridRow;
}

void TGatewayGrid::ShowTerminalItem(bool visible) {
    TerminalItem->setVisible(visible);
}

TSortResult TGatewayGrid::SortByColumn(int column) {
    // Clicking the sorted column flips the order, and a new column always starts ascending; e.g.
    // clicking 3, then 3, then 5 gives ascending, descending, ascending.
    const bool descending = column == SortColumn ? !SortDescending : false;
    const TSortResult result = SortRegTable(column, descending);
    // Only SyncRunning produces a message. Any other refusal returns quietly, leaving SortColumn,
    // the order and the mark unchanged.
    if (result != TSortResult::Sorted) {
        if (result == TSortResult::SyncRunning) {
            emit SortRefused(Russian ? QStringLiteral("Идёт синхронизация таблицы, сортировка "
                                                      "не выполнена")
                                     : QStringLiteral("The table is being synchronised: not "
                                                      "sorted"));
        }
        return result;
    }
    SortColumn = column;
    SortDescending = descending;
    Header->SetSortMark(column, descending ? Qt::DescendingOrder : Qt::AscendingOrder);
    // The selection and the current line stay on the same lines, as after any reorder.
    const QModelIndex current = Table->currentIndex();
    // The core has already reordered its rows; the snapshot goes straight into the model,
    // bypassing this widget's ApplyBatch.
    GridModel->ApplyBatch(SnapshotGridRows());
    // The current index was taken before the reload and is restored to the same row and column if
    // that row still exists.
    if (current.isValid() && current.row() < GridModel->rowCount()) {
        Table->setCurrentIndex(GridModel->index(current.row(), current.column()));
    }
    return result;
}

// Columns are taken in model order, skipping hidden ones; the header's visual order is not
// consulted.
TExportTable TGatewayGrid::ExportTable() const {
    std::vector<int> columns;
    for (int column = 0; column < GridColumnCount; ++column) {
        if (!Table->isColumnHidden(column)) {
            columns.push_back(column);
        }
    }
    return ExportTableOf(columns);
}

TExportTable TGatewayGrid::DescriptionsTable() const {
    return ExportTableOf(DescriptionColumns);
}

TExportTable TGatewayGrid::ExportTableOf(std::span<const int> columns) const {
    // Every header is converted, indexed by column number, and the lines are the model's copy with
    // its separators.
    std::array<std::string, GridColumnCount> headers;
    for (int column = 0; column < GridColumnCount; ++column) {
        headers[static_cast<std::size_t>(column)] = GridModel->Header(column).toStdString();
    }
    const std::vector<TGridLine> lines = GridModel->LinesCopy();
    return GridExportTable(lines, columns, headers, GridModel->Decimal(), GridModel->Group());
}

void TGatewayGrid::ShowOptionalColumns(bool traffic, bool ports) {
    // Showing a column again reports the width it had when it was hidden, not the one it
    // was given meanwhile (a restored width).
    const TWidths wanted = Widths;
    Table->setColumnHidden(GridTrafficIn, !traffic);
    Table->setColumnHidden(GridTrafficOut, !traffic);
    Table->setColumnHidden(GridPort, !ports);
    // The columns are hidden or shown first, and the widths are then set from the copy taken
    // before any resize signal could change Widths.
    for (int column : {GridTrafficIn, GridTrafficOut, GridPort}) {
        if (!Table->isColumnHidden(column)) {
            Table->setColumnWidth(column, wanted[static_cast<std::size_t>(column)]);
        }
    }
}

// Entries of 0 or less keep the current width, and GridRow is never touched. Every other width
// passes through ShownWidth, so a saved default width still follows the caption; a hidden column
// only updates Widths.
void TGatewayGrid::SetColumnWidths(const TWidths& widths) {
    for (int column = 0; column < GridColumnCount; ++column) {
        const int width = widths[static_cast<std::size_t>(column)];
        if (width <= 0 || column == GridRow) {
            continue;
        }
        const int shown = ShownWidth(column, width);
        Widths[static_cast<std::size_t>(column)] = shown;
        if (!Table->isColumnHidden(column)) {
            Table->setColumnWidth(column, shown);
        }
    }
}

} // namespace vexa
