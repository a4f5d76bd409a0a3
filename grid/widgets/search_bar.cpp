// The search walks the cells in reading order through the model's display texts, so it
// finds what the operator sees, whatever the model keeps behind it.
#include "grid/widgets/search_bar.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelection>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>

namespace vexa {

// Every widget must exist before SetTexts runs, since it writes to each of them; ShownNumber is
// still -1 here, so no result is rewritten yet.
TSearchBar::TSearchBar(QTableView& view, QWidget* parent, const TSearchTexts& texts)
    : QWidget(parent), View(view) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    Text = new QLineEdit(this);
    Text->setClearButtonEnabled(true);
    Down = new QPushButton(this);
    Up = new QPushButton(this);
    All = new QPushButton(this);
    MatchCase = new QCheckBox(this);
    Result = new QLabel(this);
    layout->addWidget(Text, 1);
    layout->addWidget(Down);
    layout->addWidget(Up);
    layout->addWidget(All);
    layout->addWidget(MatchCase);
    layout->addWidget(Result);
    SetTexts(texts);
    connect(Down, &QPushButton::clicked, this, [this] { Find(true); });
    connect(Up, &QPushButton::clicked, this, [this] { Find(false); });
    connect(All, &QPushButton::clicked, this, [this] { SelectAll(); });
    // Return in the text field searches downwards, as the Down button does.
    connect(Text, &QLineEdit::returnPressed, this, [this] { Find(true); });
}

void TSearchBar::SetTexts(const TSearchTexts& texts) {
    Down->setText(texts.Next);
    Up->setText(texts.Previous);
    All->setText(texts.Highlight);
    MatchCase->setText(texts.MatchCase);
    Down->setToolTip(texts.NextHint);
    Up->setToolTip(texts.PreviousHint);
    All->setToolTip(texts.HighlightHint);
    ResultText = texts.Result;
    // An empty result function hides the label; ShowResult still records the numbers, so a later
    // SetTexts with a function shows them at once.
    Result->setVisible(static_cast<bool>(ResultText));
    // ShownNumber stays -1 until the first ShowResult, so a language switch before any search
    // leaves the label untouched.
    if (ShownNumber >= 0) {
        ShowResult(ShownNumber, ShownCount);
    }
}

bool TSearchBar::Searched(int column) const {
    // Find, SelectAll and the match count all test cells through Matches, so a hidden column is
    // left out of each of them.
    return !View.isColumnHidden(column);
}

bool TSearchBar::Matches(int row, int column) const {
    if (!Searched(column)) {
        return false;
    }
    // The display text is compared, so a value is found as the cell shows it, not as the model
    // stores it.
    const QString cell = View.model()->index(row, column).data(Qt::DisplayRole).toString();
    // The search text is a plain substring, not a pattern; an empty one is turned away by the
    // callers before they get here.
    return cell.contains(Text->text(),
                         MatchCase->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive);
}

void TSearchBar::ShowResult(int number, int count) {
    // Recorded even when no result text is shown, so SetTexts can write it later in new words.
    ShownNumber = number;
    ShownCount = count;
    if (ResultText) {
        Result->setText(ResultText(number, count));
    }
}

bool TSearchBar::Find(bool forward) {
    const QAbstractItemModel* model = View.model();
    if (!model || Text->text().isEmpty()) {
        ShowResult(0, 0);
        return false;
    }
    const int rows = model->rowCount();
    const int columns = model->columnCount();
    // Cells are numbered in reading order as row * columns + column; the product is taken in long
    // long so a large grid cannot overflow int.
    const long long cells = static_cast<long long>(rows) * columns;
    if (cells == 0) {
        ShowResult(0, 0);
        return false;
    }
    const QModelIndex current = View.currentIndex();
    // Without a current cell the search starts just outside the grid, so the first step lands on
    // cell 0 forwards or on the last cell backwards.
    const long long start = current.isValid()
                                ? static_cast<long long>(current.row()) * columns + current.column()
                                : (forward ? -1 : cells);
    long long foundCell = -1;
    // The last step, step == cells, comes back to the current cell itself, so a lone match there
    // is found again.
    for (long long step = 1; step <= cells; ++step) {
        // For 3 rows by 4 columns with the current cell at row 1, column 2, start is 6; forwards,
        // step 6 gives 12, which wraps to 0 (row 0, column 0); backwards, step 7 gives -1, which
        // wraps to 11 (row 2, column 3).
        long long cell = forward ? start + step : start - step;
        cell = ((cell % cells) + cells) % cells; // round once
        if (Matches(static_cast<int>(cell / columns), static_cast<int>(cell % columns))) {
            foundCell = cell;
            break;
        }
    }
    if (foundCell < 0) {
        ShowResult(0, 0);
        return false;
    }
    const QModelIndex found =
        model->index(static_cast<int>(foundCell / columns), static_cast<int>(foundCell % columns));
    View.setCurrentIndex(found);
    View.scrollTo(found);
    // Numbering the match needs a second full pass over the grid, made only when a result text is
    // there to show it.
    if (ResultText) {
        int number = 0;
        int count = 0;
        // number takes the running count when the found cell is reached, so it is that match's
        // 1-based place in reading order.
        for (long long cell = 0; cell < cells; ++cell) {
            if (Matches(static_cast<int>(cell / columns), static_cast<int>(cell % columns))) {
                ++count;
                if (cell == foundCell) {
                    number = count;
                }
            }
        }
        ShowResult(number, count);
    }
    return true;
}

int TSearchBar::SelectAll() {
    const QAbstractItemModel* model = View.model();
    if (!model || Text->text().isEmpty()) {
        return 0;
    }
    QItemSelection selection;
    int found = 0;
    // Unlike Find this starts at no current cell: every cell is tested once, row by row.
    for (int row = 0; row < model->rowCount(); ++row) {
        for (int column = 0; column < model->columnCount(); ++column) {
            if (Matches(row, column)) {
                const QModelIndex index = model->index(row, column);
                selection.select(index, index);
                ++found;
            }
        }
    }
    // ClearAndSelect drops the earlier selection, so with no match the selection ends up empty.
    View.selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    // The first match is reported as the current one, or 0 of 0 when nothing matched.
    ShowResult(found > 0 ? 1 : 0, found);
    return found;
}

} // namespace vexa
