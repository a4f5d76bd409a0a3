// The warning window: a picture and a text with an OK button. Never modal, so that the
// server's loop (which runs on the same thread) goes on while it is open.
#pragma once

#include <QDialog>
#include <filesystem>

class QLabel;

namespace vexa {

class TWarningWindow final : public QDialog {
    Q_OBJECT

  public:
    // folder: where picture names are looked up (the installation folder).
    explicit TWarningWindow(std::filesystem::path folder, QWidget* parent = nullptr);

    // Replaces what is shown; a picture whose file is missing leaves the picture cell empty.
    void ShowWarning(const QString& text, const QString& image);

    QString Text() const;
    bool HasPicture() const;

  private:
    std::filesystem::path Folder;
    QLabel* Picture = nullptr;
    QLabel* Message = nullptr;
};

} // namespace vexa
