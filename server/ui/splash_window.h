// The splash window of the start-up (progress bar and the step's text), which is also the
// about window of the Help menu. Shown and hidden, never modal; lives for the whole run.
#pragma once

#include <QWidget>
#include <array>
#include <filesystem>

class QLabel;
class QProgressBar;
class QPushButton;

namespace vexa {

class TSplashWindow final : public QWidget {
    Q_OBJECT

  public:
    static constexpr int Width = 601;
    static constexpr int Height = 400;

    explicit TSplashWindow(std::filesystem::path languageFile, QWidget* parent = nullptr);

    // Start-up progress: shows the window (as splash) below 100 %, hides it at 100 %. An empty
    // text keeps the step's previous text.
    void SetProgress(int percent, const QString& text);
    // The about window: heading and close button, no progress.
    void ShowAbout();
    // The language switch: the texts come from this file from the next showing on.
    void SetLanguageFile(std::filesystem::path languageFile) {
        LanguageFile = std::move(languageFile);
    }

    int Percent() const;
    QPushButton* CloseButton() const { return Close; }
    QProgressBar* ProgressBar() const { return Bar; }

  private:
    void SetTexts();
    void ShowCentred();
    void CloseAbout();

    std::filesystem::path LanguageFile;
    QLabel* Heading = nullptr;
    // Two lines of a caption and its value: the version, the server's name.
    std::array<std::array<QLabel*, 2>, 2> Facts{};
    QLabel* StepText = nullptr;
    QProgressBar* Bar = nullptr;
    QPushButton* Close = nullptr;
};

} // namespace vexa
