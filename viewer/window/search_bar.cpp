/*
 * Searches the grid's cells for the typed text. The buttons and Enter call Find or SelectAll. Both
 * test each cell through Matches against the text the model displays, and the case box decides
 * whether letter case counts. Find walks the cells in reading order from the current one and makes
 * the first match current; SelectAll replaces the selection with every match.
 */
#include "viewer/window/search_bar.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QItemSelection>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>

namespace vexa {

TSearchBar::TSearchBar(QTableView& view, QWidget* parent) : QWidget(parent), View(view) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    Text = new QLineEdit(this);
    Text->setClearButtonEnabled(true);
    auto* down = new QPushButton(QStringLiteral("Найти ниже"), this);
    auto* up = new QPushButton(QStringLiteral("Найти выше"), this);
    auto* all = new QPushButton(QStringLiteral("Выделить"), this);
    MatchCase = new QCheckBox(QStringLiteral("Регистр"), this);
    layout->addWidget(Text, 1);
    layout->addWidget(down);
    layout->addWidget(up);
    layout->addWidget(all);
    layout->addWidget(MatchCase);
    connect(down, &QPushButton::clicked, this, [this] { Find(true); });
    connect(up, &QPushButton::clicked, this, [this] { Find(false); });
    connect(all, &QPushButton::clicked, this, [this] { SelectAll(); });
    connect(Text, &QLineEdit::returnPressed, this, [this] { Find(true); });
}

bool TSearchBar::Matches(int row, int column) const {
    const QString cell = View.model()->index(row, column).data(Qt::DisplayRole).toString();
    // A plain substring test; the callers have already refused an empty search text.
    return cell.contains(Text->text(),
                         MatchCase->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive);
}

bool TSearchBar::Find(bool forward) {
    const QAbstractItemModel* model = View.model();
    if (!model || Text->text().isEmpty()) {
        return false;
    }
    const int rows = model->rowCount();
    const int columns = model->columnCount();
    const long long cells = static_cast<long long>(rows) * columns;
    if (cells == 0) {
        return false;
    }
    const QModelIndex current = View.currentIndex();
    // Cells are numbered row by row: in a 3 x 4 grid, cell (2, 3) is 11. With no current cell the
    // start lies just outside the range, -1 forwards or 12 backwards, so the first step lands on
    // cell 0 or 11.
    long long start = current.isValid()
                          ? static_cast<long long>(current.row()) * columns + current.column()
                          : (forward ? -1 : cells);
    // The last step lands back on the start, so the current cell is tested last and a lone match
    // there is found again.
    for (long long step = 1; step <= cells; ++step) {
        long long cell = forward ? start + step : start - step;
        // Adding cells before the second modulo keeps a negative position in range: one step back
        // from cell 0 of 12 gives -1, then 11.
        cell = ((cell % cells) + cells) % cells; // round once
        const int row = static_cast<int>(cell / columns);
        const int column = static_cast<int>(cell % columns);
        if (Matches(row, column)) {
            const QModelIndex found = model->index(row, column);
            View.setCurrentIndex(found);
            View.scrollTo(found);
            return true;
        }
    }
    return false;
}

int TSearchBar::SelectAll() {
    const QAbstractItemModel* model = View.model();
    if (!model || Text->text().isEmpty()) {
        return 0;
    }
    QItemSelection selection;
    int found = 0;
    for (int row = 0; row < model->rowCount(); ++row) {
        for (int column = 0; column < model->columnCount(); ++column) {
            if (Matches(row, column)) {
                const QModelIndex index = model->index(row, column);
                selection.select(index, index);
                ++found;
            }
        }
    }
    // ClearAndSelect drops the previous selection, so no match leaves nothing selected.
    View.selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    return found;
}

} // namespace vexa
