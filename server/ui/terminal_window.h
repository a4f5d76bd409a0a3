// The terminal window: one connected gateway's traffic as lines, and text typed back to it.
// The session (server/relay/terminal_session) does the work; this is its face. Lines come
// from the relay threads through the session's bounded queue, one queued call per batch;
// nothing here is touched from another thread except AddLine and SessionEnded.
#pragma once

#include "server/relay/terminal_session.h"

#include <QString>
#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

class QCheckBox;
class QGroupBox;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

namespace vexa {

class TTerminalWindow final : public QWidget {
    Q_OBJECT

  public:
    // Captions from the language file (built-in Russian ones where it has none).
    explicit TTerminalWindow(std::filesystem::path languageFile, QWidget* parent = nullptr);
    ~TTerminalWindow() override;

    // GUI thread. The grid's "Терминал": the text of the number column of the first
    // selected line. A text that is no number, or a gateway that is not connected, changes
    // nothing; otherwise the window moves to that gateway (empty list and input, its
    // number as the caption) and shows. Returns whether it did.
    bool OpenFor(const QString& gateText);
    bool OpenGateway(std::int64_t idd);
    // A language switch; "F4" sets the caption until the next opening.
    void ApplyLanguage(const std::filesystem::path& languageFile);

    // Any thread, never waiting for this one: a relay line for the list.
    void AddLine(std::string_view line);
    // Any thread (TablesLock may be held): the watched slot was freed; the window closes
    // on its own thread if the session it shows has ended by then.
    void SessionEnded();

    TTerminalSession& Session() { return Terminal; }
    QPlainTextEdit* List() const { return Lines; }
    QPlainTextEdit* Input() const { return Typed; }
    QRadioButton* AsciiChoice() const { return Ascii; }
    QRadioButton* HexChoice() const { return Hex; }
    QPushButton* CommandModeButton() const { return CommandButton; }
    QPushButton* ClearButton() const { return Clear; }
    QCheckBox* DataOnlyBox() const { return DataOnly; }
    // For tests: line batches taken from the queue.
    int BatchesTaken() const { return Batches; }

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void TakeLines();
    void AppendLine(const std::string& line);
    void CheckSession();
    void SendTypedLine();
    void SendCommandMode();
    void ClearAll();
    void SetTexts();

    std::filesystem::path LanguageFile;
    TTerminalSession Terminal;
    QGroupBox* View = nullptr;
    QRadioButton* Ascii = nullptr;
    QRadioButton* Hex = nullptr;
    QPlainTextEdit* Lines = nullptr;
    QPlainTextEdit* Typed = nullptr;
    QPushButton* CommandButton = nullptr;
    QPushButton* Clear = nullptr;
    QCheckBox* DataOnly = nullptr;
    int Batches = 0;
};

} // namespace vexa
