#include "server/ui/warning_window.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace vexa {

TWarningWindow::TWarningWindow(std::filesystem::path folder, QWidget* parent)
    : QDialog(parent, Qt::Tool), Folder(std::move(folder)) {
    setWindowTitle(QStringLiteral("Внимание!"));
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    auto* line = new QHBoxLayout;
    Picture = new QLabel(this);
    Picture->setAlignment(Qt::AlignCenter);
    Message = new QLabel(this);
    Message->setAlignment(Qt::AlignCenter);
    Message->setWordWrap(true);
    Message->setTextFormat(Qt::PlainText);
    line->addWidget(Picture);
    line->addWidget(Message, 1);
    layout->addLayout(line);
    Ok = new QPushButton(QStringLiteral("OK"), this);
    layout->addWidget(Ok, 0, Qt::AlignCenter);
    connect(Ok, &QPushButton::clicked, this, [this] {
        hide();
        // The keys go back to the dialog the warning was raised over, not to its owner.
        if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != this) {
            modal->activateWindow();
        }
    });
    resize(360, 140);
}

void TWarningWindow::ShowWarning(const QString& text, const QString& image) {
    Picture->clear();
    if (!image.isEmpty()) {
        // Only a file name below the folder: a text from elsewhere must not point anywhere.
        const std::filesystem::path name = std::filesystem::path(image.toStdString()).filename();
        for (const auto& file : {Folder / "Images" / name, Folder / name}) {
            QPixmap picture;
            if (std::filesystem::is_regular_file(file) &&
                picture.load(QString::fromStdString(file))) {
                Picture->setPixmap(picture);
                break;
            }
        }
    }
    Message->setText(text);
    // A modal dialog blocks every window shown before it that is not its own: over one, the
    // warning is modal too (the last modal window takes the input) until its OK; otherwise
    // it blocks nothing. Modality changes only while the window is hidden.
    const QWidget* modal = QApplication::activeModalWidget();
    const Qt::WindowModality wanted = modal && modal != this ? Qt::ApplicationModal : Qt::NonModal;
    if (windowModality() != wanted) {
        hide();
        setWindowModality(wanted);
    }
    if (const QWidget* owner = parentWidget(); owner && owner->isVisible()) {
        move(owner->geometry().center() - rect().center());
    }
    show();
    raise();
}

QString TWarningWindow::Text() const {
    return Message->text();
}

bool TWarningWindow::HasPicture() const {
    return !Picture->pixmap().isNull();
}

} // namespace vexa
