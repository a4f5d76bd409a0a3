// The grid's search bar: finds a text in the cells forwards ("Найти ниже") and backwards
// ("Найти выше"), wrapping round once, selects every matching cell ("Выделить"), and can
// match letter case ("Регистр").
#pragma once

#include <QWidget>

class QCheckBox;
class QLineEdit;
class QTableView;

namespace vexa {

class TSearchBar : public QWidget {
    Q_OBJECT

  public:
    explicit TSearchBar(QTableView& view, QWidget* parent = nullptr);

    QLineEdit* TextField() const { return Text; }
    QCheckBox* CaseBox() const { return MatchCase; }
    // Moves the current cell to the next (or previous) cell holding the text; false when
    // no cell holds it.
    bool Find(bool forward);
    // Selects every cell holding the text; the number of cells.
    int SelectAll();

  private:
    bool Matches(int row, int column) const;

    QTableView& View;
    QLineEdit* Text = nullptr;
    QCheckBox* MatchCase = nullptr;
};

} // namespace vexa
