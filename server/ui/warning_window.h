// The warning window: a picture and a text with an OK button. Never modal, so that the
// server's loop (which runs on the same thread) goes on while it is open. Raised while a
// modal dialog is up (the settings dialog's port check) it is modal itself, since a window
// shown behind the dialog's modality would take no click and could not be closed.
#pragma once

#include <QDialog>
#include <filesystem>

class QLabel;
class QPushButton;

namespace vexa {

class TWarningWindow final : public QDialog {
    Q_OBJECT

  public:
    // folder: where picture names are looked up (the installation folder's "Images", then
    // the folder itself).
    explicit TWarningWindow(std::filesystem::path folder, QWidget* parent = nullptr);

    // Replaces what is shown; a picture whose file is missing leaves the picture cell empty.
    void ShowWarning(const QString& text, const QString& image);
    void SetCaption(const QString& caption) { setWindowTitle(caption); }
    QPushButton* OkButton() const { return Ok; }

    QString Text() const;
    bool HasPicture() const;

  private:
    std::filesystem::path Folder;
    QLabel* Picture = nullptr;
    QLabel* Message = nullptr;
    QPushButton* Ok = nullptr;
};

} // namespace vexa
