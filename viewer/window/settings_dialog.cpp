#include "viewer/window/settings_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace vexa {

std::optional<std::uint16_t> PortOfField(const QString& text) {
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 1 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

TSettingsDialog::TSettingsDialog(std::uint16_t port, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Настройки"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(
        new QLabel(QStringLiteral("Номер порта для подключения к Vexa-серверу:"), this));
    Field = new QLineEdit(QString::number(port), this);
    Field->setMaxLength(5);
    Field->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), Field));
    layout->addWidget(Field);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole);
    ok->setDefault(true); // Enter acts as OK; Esc rejects as in every dialog
    connect(buttons, &QDialogButtonBox::accepted, this, &TSettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &TSettingsDialog::reject);
    layout->addWidget(buttons);
    ShowError = [this](const QString& title, const QString& text) {
        QMessageBox::warning(this, title, text);
    };
}

void TSettingsDialog::accept() {
    const auto port = PortOfField(Field->text());
    if (!port) {
        ShowError(QString::fromUtf8(ErrorTitle), QString::fromUtf8(ErrorText));
        return;
    }
    Chosen = *port;
    QDialog::accept();
}

} // namespace vexa
