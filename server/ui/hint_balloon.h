// The hint that points at a refused field: a small tooltip-like window at a given place for
// a short while. Unlike a tooltip it does not vanish at the key release of the Enter that
// asked for the check, nor when the mouse is elsewhere. One per window, reused.
#pragma once

#include <QLabel>
#include <QTimer>

namespace vexa {

class THintBalloon final : public QLabel {
    Q_OBJECT

  public:
    static constexpr int ShowMs = 1500;

    explicit THintBalloon(QWidget* owner);
    // Shows text with its top left corner at the field's (left + dx, top + dy), in screen
    // coordinates, for ShowMs; a new hint replaces the one shown.
    void ShowAt(QWidget* field, int dx, int dy, const QString& text);

  private:
    QTimer HideTimer;
};

} // namespace vexa
