/*
 * Builds a frameless, unfocusable label in the tooltip palette and font that one single-shot timer
 * hides; ShowAt sizes it to the text, places it and restarts the timer.
 */
#include "server/ui/hint_balloon.h"

#include <QToolTip>

namespace vexa {

THintBalloon::THintBalloon(QWidget* owner)
    : QLabel(owner, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus) {
    setPalette(QToolTip::palette());
    setFont(QToolTip::font());
    setAutoFillBackground(true);
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setMargin(6);
    setWordWrap(false);
    HideTimer.setSingleShot(true);
    connect(&HideTimer, &QTimer::timeout, this, &QWidget::hide);
}

void THintBalloon::ShowAt(QWidget* field, int dx, int dy, const QString& text) {
    setText(text);
    adjustSize();
    move(field->mapToGlobal(QPoint(dx, dy)));
    show();
    raise();
    // A restart drops any pending hide, so the newest text gets the full ShowMs.
    HideTimer.start(ShowMs);
}

} // namespace vexa
