// The viewer's settings dialog: the port of the server to watch. Only a port in 1..65535
// leaves it; anything else is refused with the error text and the dialog stays open.
#pragma once

#include "viewer/window/viewer_texts.h"

#include <QDialog>
#include <cstdint>
#include <functional>
#include <optional>

class QLineEdit;

namespace vexa {

// The port typed into the field: digits read as a number (no number counts as 0), accepted
// in 1..65535.
std::optional<std::uint16_t> PortOfField(const QString& text);

class TSettingsDialog : public QDialog {
    Q_OBJECT

  public:
    static constexpr const char* ErrorTitle = "Ошибка...";
    static constexpr const char* ErrorText =
        "Не корректно указан номер порта подключения к Vexa-серверу";

    // texts: the title, label, cancel caption and error texts of the operator's language.
    TSettingsDialog(std::uint16_t port, QWidget* parent = nullptr,
                    const TViewerTexts& texts = TViewerTexts{});
    // The port confirmed with OK.
    std::uint16_t Port() const { return Chosen; }
    QLineEdit* PortField() const { return Field; }
    // How a refusal is shown: a message box, unless a test puts a recorder here.
    std::function<void(const QString& title, const QString& text)> ShowError;

  public slots:
    void accept() override;

  private:
    QString RefusalTitle;
    QString RefusalText;
    QLineEdit* Field = nullptr;
    std::uint16_t Chosen = 0;
};

} // namespace vexa
