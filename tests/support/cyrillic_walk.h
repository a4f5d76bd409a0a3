// What a window shows in Cyrillic letters: walks a widget and everything below it (window
// titles, captions, tool tips, menus and their items, tab captions, item lists, table
// headers, chart titles and axes, the calendar's day and month names and its marks) and
// lists every text holding a Cyrillic letter with where it was found. For the GUI tests of
// the English texts; header-only because the rest of the support library has no Qt.
#pragma once

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QCalendarWidget>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QStringList>
#include <QTabWidget>
#include <QWidget>
// The chart parts only where the program links Qt Charts.
#if __has_include(<QChartView>)
#include <QChart>
#include <QChartView>
#define VEXA_WALK_CHARTS 1
#endif

namespace vexa::test_support {

inline bool HasCyrillic(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() >= 0x0400 && c.unicode() <= 0x052F) {
            return true;
        }
    }
    return false;
}

class TCyrillicWalk {
  public:
    // allowed: texts that stay as they are in every language (a language's own name in the
    // language list).
    explicit TCyrillicWalk(QStringList allowed = {}) : Allowed(std::move(allowed)) {}

    // Walks root and every widget and action below it; the findings accumulate.
    void Walk(const QWidget& root) {
        Widget(root);
        for (const QWidget* child : root.findChildren<QWidget*>()) {
            Widget(*child);
        }
        for (const QAction* action : root.findChildren<QAction*>()) {
            Action(*action, Where(root) + " action");
        }
    }

    // "where: text" of each finding.
    const QStringList& Found() const { return Findings; }

  private:
    static QString Where(const QObject& object) {
        return QString::fromLatin1(object.metaObject()->className()) + "(" + object.objectName() +
               ")";
    }

    void Check(const QString& where, const QString& text) {
        if (HasCyrillic(text) && !Allowed.contains(text)) {
            Findings << where + ": " + text;
        }
    }

    void Action(const QAction& action, const QString& where) {
        Check(where, action.text());
        Check(where + " tool tip", action.toolTip());
        if (const QMenu* menu = action.menu()) {
            Check(where + " menu", menu->title());
        }
    }

    void Model(const QAbstractItemModel& model, const QString& where) {
        for (const Qt::Orientation orientation : {Qt::Horizontal, Qt::Vertical}) {
            const int count =
                orientation == Qt::Horizontal ? model.columnCount() : model.rowCount();
            for (int i = 0; i < count && i < 64; ++i) {
                for (const int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole)}) {
                    Check(where + " header", model.headerData(i, orientation, role).toString());
                }
            }
        }
    }

    void Widget(const QWidget& widget) {
        const QString where = Where(widget);
        if (widget.isWindow()) {
            Check(where + " title", widget.windowTitle());
        }
        Check(where + " tool tip", widget.toolTip());
        for (const QAction* action : widget.actions()) {
            Action(*action, where + " action");
        }
        if (const auto* label = qobject_cast<const QLabel*>(&widget)) {
            Check(where, label->text());
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) {
            Check(where, button->text());
        } else if (const auto* group = qobject_cast<const QGroupBox*>(&widget)) {
            Check(where, group->title());
        } else if (const auto* line = qobject_cast<const QLineEdit*>(&widget)) {
            Check(where, line->text());
            Check(where + " placeholder", line->placeholderText());
        } else if (const auto* menu = qobject_cast<const QMenu*>(&widget)) {
            Check(where, menu->title());
        } else if (const auto* tabs = qobject_cast<const QTabWidget*>(&widget)) {
            for (int i = 0; i < tabs->count(); ++i) {
                Check(where + " tab", tabs->tabText(i));
                Check(where + " tab tool tip", tabs->tabToolTip(i));
            }
        } else if (const auto* combo = qobject_cast<const QComboBox*>(&widget)) {
            for (int i = 0; i < combo->count(); ++i) {
                Check(where + " item", combo->itemText(i));
            }
        } else if (const auto* calendar = qobject_cast<const QCalendarWidget*>(&widget)) {
            const QLocale locale = calendar->locale();
            for (int day = 1; day <= 7; ++day) {
                Check(where + " day", locale.dayName(day, QLocale::ShortFormat));
            }
            Check(where + " month", locale.standaloneMonthName(calendar->monthShown()));
            const auto marks = calendar->dateTextFormat();
            for (auto mark = marks.cbegin(); mark != marks.cend(); ++mark) {
                Check(where + " mark", mark.value().toolTip());
            }
#ifdef VEXA_WALK_CHARTS
        } else if (const auto* chartView = qobject_cast<const QChartView*>(&widget)) {
            if (const QChart* chart = chartView->chart()) {
                Check(where + " chart", chart->title());
                for (const QAbstractAxis* axis : chart->axes()) {
                    Check(where + " axis", axis->titleText());
                }
            }
#endif
        } else if (const auto* header = qobject_cast<const QHeaderView*>(&widget)) {
            if (header->model()) {
                Model(*header->model(), where);
            }
        } else if (const auto* view = qobject_cast<const QAbstractItemView*>(&widget)) {
            if (view->model()) {
                Model(*view->model(), where);
            }
        }
    }

    QStringList Allowed;
    QStringList Findings;
};

} // namespace vexa::test_support
