#include "server/ui/terminal_window.h"

#include "server/core/language.h"
#include "server/net/taps.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QVBoxLayout>
#include <utility>

namespace vexa {
namespace {

QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

TTerminalWindow::TTerminalWindow(std::filesystem::path languageFile, QWidget* parent)
    : QWidget(parent, Qt::Window), LanguageFile(std::move(languageFile)) {
    View = new QGroupBox(this);
    Ascii = new QRadioButton(QStringLiteral("ASCII"), View);
    Hex = new QRadioButton(QStringLiteral("HEX"), View);
    auto* choices = new QHBoxLayout(View);
    choices->addWidget(Ascii);
    choices->addWidget(Hex);
    choices->addStretch(1);
    (TerminalHex.load() ? Hex : Ascii)->setChecked(true);
    connect(Hex, &QRadioButton::toggled, this, [](bool on) { TerminalHex.store(on); });

    // A plain text list with a line limit: a long watch costs a bounded document, and a
    // batch of lines is one append, not one widget item per line.
    Lines = new QPlainTextEdit(this);
    Lines->setReadOnly(true);
    Lines->setLineWrapMode(QPlainTextEdit::NoWrap);
    // A full batch and its "... lines dropped" line fit together.
    Lines->setMaximumBlockCount(static_cast<int>(TTerminalLines::LineLimit) + 1);
    Lines->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Lines->setUndoRedoEnabled(false);

    Typed = new QPlainTextEdit(this);
    Typed->setLineWrapMode(QPlainTextEdit::NoWrap);
    Typed->setFixedHeight(Typed->fontMetrics().lineSpacing() * 4 + 12);
    Typed->installEventFilter(this);

    CommandButton = new QPushButton(this);
    Clear = new QPushButton(this);
    DataOnly = new QCheckBox(this);
    DataOnly->setChecked(TerminalRaw.load());
    connect(CommandButton, &QPushButton::clicked, this, &TTerminalWindow::SendCommandMode);
    connect(Clear, &QPushButton::clicked, this, &TTerminalWindow::ClearAll);
    connect(DataOnly, &QCheckBox::toggled, this, [](bool on) { TerminalRaw.store(on); });

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(CommandButton);
    buttons->addWidget(Clear);
    buttons->addStretch(1);
    buttons->addWidget(DataOnly);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(View);
    layout->addWidget(Lines, 1);
    layout->addWidget(Typed);
    layout->addLayout(buttons);

    SetTexts();
    resize(560, 480);
}

TTerminalWindow::~TTerminalWindow() = default;

void TTerminalWindow::SetTexts() {
    const auto texts = ReadInterfaceTexts(LanguageFile);
    const auto text = [&texts](const char* key, const char* fallback) {
        const std::string found = texts ? InterfaceText(*texts, key) : std::string();
        return found.empty() ? QString::fromUtf8(fallback) : QString::fromStdString(found);
    };
    setWindowTitle(text("F4", "Терминал"));
    View->setTitle(text("RG41", "Представление данных"));
    CommandButton->setText(text("B41", "Командный режим"));
    Clear->setText(text("B42", "Очистить все"));
    DataOnly->setText(text("CB41", "Только данные"));
}

void TTerminalWindow::ApplyLanguage(const std::filesystem::path& languageFile) {
    if (!ReadInterfaceTexts(languageFile)) {
        return;
    }
    LanguageFile = languageFile;
    SetTexts();
}

bool TTerminalWindow::OpenFor(const QString& gateText) {
    const auto idd = ParseGatewayText(gateText.trimmed().toStdString());
    return idd && OpenGateway(*idd);
}

bool TTerminalWindow::OpenGateway(std::int64_t idd) {
    if (!Terminal.Open(idd)) {
        return false;
    }
    // The lines of the gateway watched before were dropped by Open; what waits now is this
    // gateway's and comes with the next batch.
    Lines->clear();
    Typed->clear();
    setWindowTitle(FromUtf8(TerminalCaption(idd)));
    show();
    raise();
    activateWindow();
    Typed->setFocus();
    return true;
}

void TTerminalWindow::AddLine(std::string_view line) {
    if (Terminal.Lines().Add(line)) {
        QMetaObject::invokeMethod(this, &TTerminalWindow::TakeLines, Qt::QueuedConnection);
    }
}

void TTerminalWindow::SessionEnded() {
    QMetaObject::invokeMethod(this, &TTerminalWindow::CheckSession, Qt::QueuedConnection);
}

void TTerminalWindow::CheckSession() {
    // The operator may have moved the window to another gateway meanwhile: only a session
    // that has really ended closes it.
    if (isVisible() && !Terminal.IsOpen()) {
        close();
    }
}

void TTerminalWindow::TakeLines() {
    TTerminalLines::TBatch batch = Terminal.Lines().Take();
    ++Batches;
    if (batch.Lines.empty() && batch.Dropped == 0) {
        return;
    }
    QStringList parts;
    parts.reserve(static_cast<qsizetype>(batch.Lines.size()) + 1);
    if (batch.Dropped > 0) {
        parts.push_back(FromUtf8(DroppedLinesText(batch.Dropped)));
    }
    for (const std::string& line : batch.Lines) {
        parts.push_back(FromUtf8(line));
    }
    // One paragraph per line, one append per batch (it keeps the view at the end when it
    // was there).
    Lines->appendPlainText(parts.join(QLatin1Char('\n')));
}

void TTerminalWindow::AppendLine(const std::string& line) {
    // What the relay sent before the operator's line shows before it.
    TakeLines();
    Lines->appendPlainText(FromUtf8(line));
}

void TTerminalWindow::SendTypedLine() {
    if (const auto line = Terminal.SendLine(Typed->toPlainText().toStdString())) {
        AppendLine(*line);
    }
}

void TTerminalWindow::SendCommandMode() {
    if (const auto line = Terminal.CommandMode()) {
        AppendLine(*line);
    }
}

void TTerminalWindow::ClearAll() {
    Lines->clear();
    Typed->clear();
}

bool TTerminalWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Typed && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            SendTypedLine();
        }
    }
    // The Enter itself goes on to the input area and starts a new line there.
    return QWidget::eventFilter(watched, event);
}

void TTerminalWindow::closeEvent(QCloseEvent* event) {
    Terminal.Close();
    QWidget::closeEvent(event);
}

} // namespace vexa
