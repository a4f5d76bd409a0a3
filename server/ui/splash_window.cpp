/*
 * A fixed-size, frameless, always-on-top white window with a heading, a two-by-two grid of caption
 * and value labels, a step text, a 0..100 progress bar and an Exit button, used in two forms.
 * SetProgress drives the start-up form: it shows the window while the percent is below 100 and
 * hides it at 100 or more. ShowAbout switches to the about form by showing the heading and button
 * and hiding the progress widgets, and CloseAbout restores the start-up form before hiding. Every
 * showing goes through ShowCentred, which rereads the texts from LanguageFile, so a new file takes
 * effect at the next showing.
 */
#include "server/ui/splash_window.h"

#include "common/version.h"
#include "server/core/language.h"
#include "server/core/server_state.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

namespace vexa {

namespace {

// Turns the numbered message of the given language file into a QString; every caption here is
// looked up again on each showing.
QString Message(const std::filesystem::path& languageFile, int code) {
    return QString::fromStdString(GetMessage(languageFile, code));
}

} // namespace

TSplashWindow::TSplashWindow(std::filesystem::path languageFile, QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      LanguageFile(std::move(languageFile)) {
    // The size is fixed, so rect().center() in ShowCentred is known before the first show.
    setFixedSize(Width, Height);
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, Qt::white);
    colours.setColor(QPalette::WindowText, Qt::black);
    setPalette(colours);

    // Order top to bottom: heading, stretch, fact grid, stretch, step text, bar, button; the two
    // stretches keep the facts in the middle.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 40, 40, 30);
    Heading = new QLabel(this);
    QFont big = Heading->font();
    big.setPointSize(big.pointSize() + 6);
    big.setBold(true);
    Heading->setFont(big);
    layout->addWidget(Heading);
    layout->addStretch(1);

    auto* facts = new QGridLayout;
    for (int line = 0; line < 2; ++line) {
        for (int cell = 0; cell < 2; ++cell) {
            auto* label = new QLabel(this);
            Facts[static_cast<std::size_t>(line)][static_cast<std::size_t>(cell)] = label;
            facts->addWidget(label, line, cell);
        }
    }
    // Column 1 takes all spare width, so each value starts right after its caption.
    facts->setColumnStretch(1, 1);
    layout->addLayout(facts);
    layout->addStretch(1);

    StepText = new QLabel(this);
    layout->addWidget(StepText);
    Bar = new QProgressBar(this);
    // This matches the clamp in SetProgress, so Percent() always returns 0..100.
    Bar->setRange(0, 100);
    Bar->setValue(0);
    layout->addWidget(Bar);
    Close = new QPushButton(QStringLiteral("Exit"), this);
    layout->addWidget(Close, 0, Qt::AlignRight);
    connect(Close, &QPushButton::clicked, this, &TSplashWindow::CloseAbout);

    // The window starts in the start-up form; ShowAbout reveals these two.
    Heading->hide();
    Close->hide();
}

void TSplashWindow::SetTexts() {
    Heading->setText(Message(LanguageFile, 48));
    Facts[0][0]->setText(Message(LanguageFile, 24));
    // The version cell joins a space, VexaVersion, message 49 and the assembly number, in that
    // order.
    Facts[0][1]->setText(QStringLiteral(" ") + QString::fromUtf8(VexaVersion) +
                         Message(LanguageFile, 49) + QString::number(AssemblyNumber()));
    Facts[1][0]->setText(Message(LanguageFile, 26));
    Facts[1][1]->setText(Message(LanguageFile, 36));
}

void TSplashWindow::ShowCentred() {
    SetTexts();
    // Without a primary screen the window shows where it last was.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // For an available area of 1920x1040 at the origin, the centre is (959,519) and
        // rect().center() is (300,199), so the window moves to (659,320).
        move(screen->availableGeometry().center() - rect().center());
    }
    show();
    raise();
}

void TSplashWindow::SetProgress(int percent, const QString& text) {
    // -5 shows as 0 and 130 as 100; the check below uses the unclamped percent.
    Bar->setValue(std::clamp(percent, 0, 100));
    if (!text.isEmpty()) {
        StepText->setText(text);
    }
    // At 100 or more the window hides even when a new text came; a later call below 100 shows it
    // again.
    if (percent >= 100) {
        hide();
        return;
    }
    // The texts are reread and the window centred only when it becomes visible, not on every step.
    if (!isVisible()) {
        ShowCentred();
    }
}

void TSplashWindow::ShowAbout() {
    Heading->show();
    Close->show();
    StepText->hide();
    Bar->hide();
    ShowCentred();
}

// Restores the start-up form, so a later SetProgress shows the bar again.
void TSplashWindow::CloseAbout() {
    Heading->hide();
    Close->hide();
    StepText->show();
    Bar->show();
    hide();
}

int TSplashWindow::Percent() const {
    return Bar->value();
}

} // namespace vexa
