#include "server/ui/warning_window.h"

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
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    layout->addWidget(ok, 0, Qt::AlignCenter);
    connect(ok, &QPushButton::clicked, this, &QDialog::hide);
    resize(360, 140);
}

void TWarningWindow::ShowWarning(const QString& text, const QString& image) {
    Picture->clear();
    if (!image.isEmpty()) {
        // Only a file name below the folder: a text from elsewhere must not point anywhere.
        const std::filesystem::path name = image.toStdString();
        const std::filesystem::path file = Folder / name.filename();
        QPixmap picture;
        if (std::filesystem::is_regular_file(file) && picture.load(QString::fromStdString(file))) {
            Picture->setPixmap(picture);
        }
    }
    Message->setText(text);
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
