// The grid's search bar, shared by the server's window and the viewer: finds a text in the
// shown cells forwards and backwards, wrapping round once, selects every matching cell,
// can match letter case, and says which match of how many the current cell is. It reads
// only what the model displays; hidden columns are not searched.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace vexa {

struct TSearchTexts {
    QString Next = QStringLiteral("Найти ниже");
    QString Previous = QStringLiteral("Найти выше");
    QString Highlight = QStringLiteral("Выделить");
    QString MatchCase = QStringLiteral("Регистр");
    // The result text from the match's number and the number of matches; none: no result
    // text is shown.
    std::function<QString(int match, int count)> Result;
    QString NextHint;
    QString PreviousHint;
    QString HighlightHint;
};

class TSearchBar : public QWidget {
    Q_OBJECT

  public:
    explicit TSearchBar(QTableView& view, QWidget* parent = nullptr,
                        const TSearchTexts& texts = TSearchTexts{});

    QLineEdit* TextField() const { return Text; }
    QCheckBox* CaseBox() const { return MatchCase; }
    QLabel* ResultLabel() const { return Result; }
    // Moves the current cell to the next (or previous) cell holding the text; false when
    // no cell holds it.
    bool Find(bool forward);
    // Selects every cell holding the text; the number of cells.
    int SelectAll();
    // Replaces the captions (a language switch).
    void SetTexts(const TSearchTexts& texts);

  private:
    bool Matches(int row, int column) const;
    bool Searched(int column) const;
    void ShowResult(int number, int count);

    QTableView& View;
    QLineEdit* Text = nullptr;
    QPushButton* Down = nullptr;
    QPushButton* Up = nullptr;
    QPushButton* All = nullptr;
    QCheckBox* MatchCase = nullptr;
    QLabel* Result = nullptr;
    std::function<QString(int, int)> ResultText;
    // The last result shown, so that a language switch rewrites it in the new words at once.
    int ShownNumber = -1;
    int ShownCount = 0;
};

} // namespace vexa
