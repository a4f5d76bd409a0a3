// The settings dialog: six pages of the server's settings, "OK" and "Отмена". It shows what
// the core gives it and hands back what the operator entered; what "OK" does (ports,
// services, the file) is the core's. The rules that act while typing are the core's too
// (settings_rules.h); the dialog only calls them at the right moments.
#pragma once

#include "server/core/language.h"
#include "server/core/settings_form.h"
#include "server/plugins/plugin_bridges.h"

#include <QDialog>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;

namespace vexa {

class TServerLife;

// What the dialog asks of the server. Called on the GUI thread, which is the main loop's.
class TSettingsControl {
  public:
    virtual ~TSettingsControl() = default;
    virtual TSettingsForm SettingsForm() = 0;
    virtual TConfirmResult ConfirmSettings(const TSettingsForm& form) = 0;
    virtual std::optional<std::string> TestMqtt(const TMqttParameters& broker) = 0;
    virtual std::string MqttStatus() const = 0;
    virtual std::vector<TLanguageSet> Languages() const = 0;
    virtual TLanguageSet CurrentLanguage() const = 0;
};

// The real server's life; the loop runs on the GUI thread, so the calls are direct.
class TLifeSettings final : public TSettingsControl {
  public:
    explicit TLifeSettings(TServerLife& life) : Life(life) {}
    TSettingsForm SettingsForm() override;
    TConfirmResult ConfirmSettings(const TSettingsForm& form) override;
    std::optional<std::string> TestMqtt(const TMqttParameters& broker) override;
    std::string MqttStatus() const override;
    std::vector<TLanguageSet> Languages() const override;
    TLanguageSet CurrentLanguage() const override;

  private:
    TServerLife& Life;
};

class TSettingsDialog final : public QDialog {
    Q_OBJECT

  public:
    enum TPage : int {
        PageStart,
        PageConnections,
        PageFeatures,
        PageLogs,
        PageIntegration,
        PageMaintenance,
        PageCount
    };

    explicit TSettingsDialog(TSettingsControl& control, QWidget* parent = nullptr);

    // Menu "Конфигурация": the settings read again into the controls, then the dialog shown
    // (window-modal without a nested loop: the server's loop goes on meanwhile).
    void Open();
    // The controls from a form, and a form from the controls.
    void Load(const TSettingsForm& form);
    TSettingsForm Form() const;
    // Captions from a language file; the MQTT status label goes back to its first text.
    void ApplyLanguage(const std::filesystem::path& languageFile);
    // "OK": the confirm; the dialog closes only when it was accepted.
    void Confirm();
    // "Отмена" and the close box: the stored values back into the controls, nothing written.
    void reject() override;
    // The address field's rule on leaving it (also called by the focus-out event).
    void LeaveThruAddress();
    void TestMqtt();

    const TConfirmResult& LastConfirm() const { return LastResult; }
    QTabWidget* Pages() const { return Tabs; }
    QLineEdit* PortModemField() const { return PortModem; }
    QLineEdit* PortClientField() const { return PortClient; }
    QLineEdit* SharePortField() const { return SharePort; }
    QLineEdit* ThruAddressField() const { return ThruIP; }
    QLineEdit* TimeOutOutField() const { return TimeOutOut; }
    QCheckBox* GateDelBox() const { return GateDel; }
    QLineEdit* GateDelDaysField() const { return GateDelDays; }
    QCheckBox* GsmBox() const { return GsmUpdate; }
    QLabel* MqttStatusLabel() const { return MqttStatus; }
    QPushButton* ConnectButton() const { return Connect; }
    QPushButton* OkButton() const { return Ok; }
    QPushButton* CancelButton() const { return Cancel; }

  signals:
    // After an accepted "OK" (the language may have changed).
    void Confirmed();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void Build();
    QWidget* BuildStartPage();
    QWidget* BuildConnectionsPage();
    QWidget* BuildFeaturesPage();
    QWidget* BuildLogsPage();
    QWidget* BuildIntegrationPage();
    QWidget* BuildMaintenancePage();
    QLineEdit* DigitsField(int maxLength);
    QLabel* Label(const char* key, const char* fallback);
    QCheckBox* Box(const char* key, const char* fallback);
    void Caption(QWidget* widget, const char* key, const char* fallback);

    TSettingsControl& Control;
    std::filesystem::path LanguageFile;
    bool Loading = false;
    TConfirmResult LastResult;
    TSettingsForm Shown;
    std::string SeenStatus; // the server's MQTT status last put into the label

    struct TCaption {
        QWidget* Widget;
        const char* Key;
        const char* Fallback;
    };
    std::vector<TCaption> Captions;
    QTabWidget* Tabs = nullptr;
    // Start-up page.
    QCheckBox* StartOnWindows = nullptr;
    QCheckBox* AutoRun = nullptr;
    QCheckBox* MultiStart = nullptr;
    QComboBox* Language = nullptr;
    QGroupBox* UpdateGroup = nullptr;
    QButtonGroup* UpdateChoice = nullptr;
    QRadioButton* UpdateAuto = nullptr;
    QRadioButton* UpdateOperator = nullptr;
    // Connections page.
    QLineEdit* PortModem = nullptr;
    QCheckBox* UdpEnabled = nullptr;
    QLineEdit* UdpPort = nullptr;
    QLineEdit* TimeOutIn = nullptr;
    QLineEdit* PortClient = nullptr;
    QLineEdit* TimeOutOut = nullptr;
    QLineEdit* SharePort = nullptr;
    QLineEdit* PortThru = nullptr;
    QCheckBox* ThruSign = nullptr;
    QLineEdit* ThruIP = nullptr;
    // Features page.
    QCheckBox* MultiSock = nullptr;
    QCheckBox* MultiPort = nullptr;
    QCheckBox* EthernetPort = nullptr;
    QCheckBox* Terminal = nullptr;
    QCheckBox* Pointer = nullptr;
    QCheckBox* AutoPort = nullptr;
    QLineEdit* AutoPortNumber = nullptr;
    QCheckBox* GsmUpdate = nullptr;
    // Logs page.
    QCheckBox* RecordLog = nullptr;
    QLineEdit* RecordLogGate = nullptr;
    // Integration page.
    QCheckBox* Mqtt = nullptr;
    QLineEdit* MqttIP = nullptr;
    QLineEdit* MqttPort = nullptr;
    QLineEdit* MqttUser = nullptr;
    QLineEdit* MqttPassword = nullptr;
    QLineEdit* MqttClientID = nullptr;
    QPushButton* Connect = nullptr;
    QLabel* MqttStatus = nullptr;
    QCheckBox* Fnt4 = nullptr;
    QLineEdit* ExchangePort = nullptr;
    // Maintenance page.
    QCheckBox* GateDel = nullptr;
    QLineEdit* GateDelDays = nullptr;
    // Buttons.
    QPushButton* Ok = nullptr;
    QPushButton* Cancel = nullptr;
};

} // namespace vexa
