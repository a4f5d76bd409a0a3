/*
 * Asks for the server's port and lets the dialog close only on a valid one. The field takes up to
 * five digits. accept checks them through PortOfField, so 0, 70000 or an empty field raises the
 * error through ShowError and the dialog stays open. A valid number is stored for Port before the
 * dialog closes.
 */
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
    // toInt fails on an empty field, so ok stays false and the field is refused.
    if (!ok || value < 1 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

TSettingsDialog::TSettingsDialog(std::uint16_t port, QWidget* parent, const TViewerTexts& texts)
    : QDialog(parent), RefusalTitle(texts.ErrorTitle), RefusalText(texts.ErrorText) {
    setWindowTitle(texts.Settings);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(texts.PortLabel, this));
    Field = new QLineEdit(QString::number(port), this);
    Field->setMaxLength(5);
    Field->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), Field));
    layout->addWidget(Field);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    buttons->addButton(texts.Cancel, QDialogButtonBox::RejectRole);
    // Both buttons end in accept or reject, so OK always goes through the port check below.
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
        ShowError(RefusalTitle, RefusalText);
        return;
    }
    Chosen = *port;
    QDialog::accept();
}

} // namespace vexa
