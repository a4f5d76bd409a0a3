// The settings dialog against a fake of the server: its pages and captions, the rules that
// act while typing, the row-deletion field following its box, the hidden firmware box, "OK"
// that closes only when the server accepted, "Отмена" that writes nothing and brings the
// stored values back, and the MQTT connection test.
#include "server/core/language.h"
#include "server/ui/settings_dialog.h"
#include "tests/support/cyrillic_walk.h"

#include <QCheckBox>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <filesystem>
#include <vector>

namespace vexa {
namespace {

// Taken from the source tree rather than the build folder, so every caption checked below comes
// from the same language files the server ships with.
const std::filesystem::path LanguageFolder =
    std::filesystem::path(VEXA_SOURCE_DIR) / "resources" / "Language";

// Stands in for the server: it records every form sent for confirmation and every broker tested,
// and replaces Stored only when Result says accepted, so a test can tell what "OK" sent and
// whether "Отмена" wrote anything.
class TFakeSettings final : public TSettingsControl {
  public:
    // Hands out a copy of Stored each time; reopening after "Отмена" brings the old values back
    // only because nothing has changed Stored since.
    TSettingsForm SettingsForm() override {
        ++Reads;
        return Stored;
    }
    // Rejected forms are recorded as well. In the OK test the first click leaves Stored unchanged
    // with one entry in Confirmed, and the second click, now accepted, stores PortModem "10010".
    TConfirmResult ConfirmSettings(const TSettingsForm& form) override {
        Confirmed.push_back(form);
        if (Result.Accepted) {
            Stored = form;
        }
        return Result;
    }
    // Always reports success by setting Status to the connected label, so a later MqttStatus call
    // returns the outcome of the last test.
    std::optional<std::string> TestMqtt(const TMqttParameters& broker) override {
        Brokers.push_back(broker);
        Status = MqttConnectedLabel;
        return Status;
    }
    // Status starts empty; the connection test later sets it to check what the dialog shows after
    // a new connection outcome.
    std::string MqttStatus() const override { return Status; }
    // Each language is listed under its own name. The English-mode walk therefore has to allow
    // "Русский" as the only Cyrillic text.
    std::vector<TLanguageSet> Languages() const override {
        return {{(LanguageFolder / "English.lng").string(), "English"},
                {(LanguageFolder / "Russian.lng").string(), "Русский"}};
    }
    // Russian is current, so a freshly opened dialog has the Russian captions that the page test
    // expects.
    TLanguageSet CurrentLanguage() const override {
        return {(LanguageFolder / "Russian.lng").string(), "Русский"};
    }

    // Only the language name is set; every other field keeps the form's defaults, which the cancel
    // test expects back as modem port 10000 and timeout 120.
    TSettingsForm Stored = [] {
        TSettingsForm form;
        form.LngName = "Русский";
        return form;
    }();
    // Accepted, with message 0, unless a test sets a refusal.
    TConfirmResult Result{true, 0, ""};
    std::vector<TSettingsForm> Confirmed;
    std::vector<TMqttParameters> Brokers;
    std::string Status; // as the server's start-up connect or the last test left it
    int Reads = 0;
};

// Sends the focus-out event straight to the field, so its on-leaving rule runs without another
// widget having to take focus.
void Leave(QLineEdit* field) {
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QCoreApplication::sendEvent(field, &out);
}

// Clears the field with a single Backspace over the selection, then types key by key, so the rules
// that act while typing see each character. With an empty text the field is simply left cleared.
void Retype(QLineEdit* field, const QString& text) {
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    field->setCursorPosition(0);
    QTest::keyClicks(field, text);
}

} // namespace

// Each slot builds its own fake and dialog, so no stored value or language carries over between
// cases.
class TSettingsDialogTest : public QObject {
    Q_OBJECT

  private slots:
    void PagesAreInTheirOrderWithTheirCaptionsAndFeaturesFirst() {
        TFakeSettings control;
        TSettingsDialog dialog(control);
        dialog.Open();
        const QStringList expected = {"Настройки запуска", "Подключения", "Возможности",
                                      "Запись логов",      "Интеграция",  "Обслуживание"};
        QCOMPARE(dialog.Pages()->count(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            QCOMPARE(dialog.Pages()->tabText(i), expected[i]);
        }
        // Open starts on the features page, not the first one.
        QCOMPARE(dialog.Pages()->currentIndex(), int(TSettingsDialog::PageFeatures));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Настройки"));
        QCOMPARE(dialog.CancelButton()->text(), QStringLiteral("Отмена"));
        QCOMPARE(dialog.OkButton()->text(), QStringLiteral("OK"));
        QCOMPARE(dialog.ConnectButton()->text(), QStringLiteral("Подключить"));

        dialog.ApplyLanguage(LanguageFolder / "English.lng");
        const auto english = ReadInterfaceTexts(LanguageFolder / "English.lng");
        QVERIFY(english.has_value());
        // Expected texts are read by key (T2, B72, L18) from English.lng, so editing that file
        // does not break the test.
        QCOMPARE(dialog.Pages()->tabText(0), QString::fromStdString(InterfaceText(*english, "T2")));
        QCOMPARE(dialog.CancelButton()->text(),
                 QString::fromStdString(InterfaceText(*english, "B72")));
        QCOMPARE(dialog.MqttStatusLabel()->text(),
                 QString::fromStdString(InterfaceText(*english, "L18")));
        dialog.reject();
    }

    // The value is clamped while typing. For "25", the 2 is kept and the 5 makes 25, which shows
    // as 10; "0" shows as 1.
    void ConnectionsPerGatewayStayWithinOneToTen() {
        TFakeSettings control;
        TSettingsDialog dialog(control);
        dialog.Open();
        const std::vector<std::pair<QString, QString>> cases = {
            {"0", "1"}, {"25", "10"}, {"7", "7"}, {"10", "10"}};
        for (const auto& [typed, shown] : cases) {
            Retype(dialog.SharePortField(), typed);
            QCOMPARE(dialog.SharePortField()->text(), shown);
        }
        // Clearing the field leaves it empty.
        Retype(dialog.SharePortField(), "");
        QCOMPARE(dialog.SharePortField()->text(), QString());
        dialog.reject();
    }

    // Non-digits are dropped ("1a2-3 4" gives 1234), and at most five digits are kept, so "123456"
    // stops at 12345.
    void PortFieldsTakeDigitsOnly() {
        TFakeSettings control;
        TSettingsDialog dialog(control);
        dialog.Open();
        Retype(dialog.PortModemField(), "1a2-3 4");
        QCOMPARE(dialog.PortModemField()->text(), QStringLiteral("1234"));
        Retype(dialog.PortModemField(), "123456");
        QCOMPARE(dialog.PortModemField()->text(), QStringLiteral("12345"));
        dialog.reject();
    }

    void ThroughChannelAddressIsNormalisedOnLeaving() {
        TFakeSettings control;
        TSettingsDialog dialog(control);
        dialog.Open();
        QLineEdit* field = dialog.ThruAddressField();
        QCOMPARE(field->displayText(), QStringLiteral("127.000.000.001"));
        const std::vector<std::pair<QString, QString>> cases = {
            {"300001001001", "127.000.000.001"},
            {"010001002003", "010.001.002.003"},
            {"192168000010", "192.168.000.010"},
        };
        for (const auto& [typed, shown] : cases) {
            field->setFocus();
            field->setCursorPosition(0);
            QTest::keyClicks(field, typed);
            Leave(field);
            QCOMPARE(field->displayText(), shown);
        }
        // Blanks of the mask become zeros while typing.
        field->setText(QStringLiteral("1  .2  .3  .4  "));
        field->setCursorPosition(0);
        QTest::keyClicks(field, "1");
        // Typing 1 at the start fills each blank of the mask with a zero, so 2, 3 and 4 become
        // 200, 300 and 400.
        QCOMPARE(field->displayText(), QStringLiteral("100.200.300.400"));
        Leave(field);
        // 300 and 400 exceed an octet, so leaving the field restores the default address.
        QCOMPARE(field->displayText(), QStringLiteral("127.000.000.001"));
        dialog.reject();
    }

    // The days field follows its box both on clicks and when Load brings in a form with the box
    // off; Stored starts with the box on.
    void RowDeletionDaysFollowTheirBox() {
        TFakeSettings control;
        control.Stored.GateDel_Enabled = true;
        TSettingsDialog dialog(control);
        dialog.Open();
        QVERIFY(dialog.GateDelDaysField()->isEnabled());
        dialog.GateDelBox()->click();
        QVERIFY(!dialog.GateDelDaysField()->isEnabled());
        dialog.GateDelBox()->click();
        QVERIFY(dialog.GateDelDaysField()->isEnabled());
        TSettingsForm off = control.Stored;
        off.GateDel_Enabled = false;
        dialog.Load(off);
        QVERIFY(!dialog.GateDelDaysField()->isEnabled());
        dialog.reject();
    }

    // While hidden, the box reports the program as off even though it is stored as on. The second
    // Open rereads Stored, so the box then shows and is checked.
    void FirmwareBoxIsThereOnlyWithItsProgram() {
        TFakeSettings control;
        control.Stored.GsmBoxShown = false;
        control.Stored.GSMProgEnabled = true;
        TSettingsDialog dialog(control);
        dialog.Open();
        QVERIFY(dialog.GsmBox()->isHidden());
        QVERIFY(!dialog.Form().GSMProgEnabled);
        control.Stored.GsmBoxShown = true;
        dialog.Open();
        QVERIFY(!dialog.GsmBox()->isHidden());
        QVERIFY(dialog.GsmBox()->isChecked());
        QVERIFY(dialog.Form().GSMProgEnabled);
        dialog.reject();
    }

    // After edits to two fields and the box, "Отмена" hides the dialog without calling
    // ConfirmSettings. The next Open reloads Stored, so the form equals it again.
    void CancelWritesNothingAndTheStoredValuesComeBack() {
        TFakeSettings control;
        TSettingsDialog dialog(control);
        dialog.Open();
        Retype(dialog.PortModemField(), "12345");
        Retype(dialog.TimeOutOutField(), "60");
        dialog.GateDelBox()->click();
        QTest::mouseClick(dialog.CancelButton(), Qt::LeftButton);
        QVERIFY(!dialog.isVisible());
        QVERIFY(control.Confirmed.empty());

        dialog.Open();
        QCOMPARE(dialog.PortModemField()->text(), QStringLiteral("10000"));
        QCOMPARE(dialog.TimeOutOutField()->text(), QStringLiteral("120"));
        QVERIFY(!dialog.GateDelBox()->isChecked());
        QVERIFY(!dialog.GateDelDaysField()->isEnabled());
        QCOMPARE(dialog.Form(), control.Stored);
        dialog.reject();
    }

    // A refusal (message 45) keeps the dialog open with the typed port and emits no Confirmed.
    // Once Result says accepted, the same click closes the dialog, emits once, and the fake stores
    // the port.
    void OkClosesOnlyWhenTheServerAccepted() {
        TFakeSettings control;
        control.Result = {false, 45, "taken"};
        TSettingsDialog dialog(control);
        QSignalSpy confirmed(&dialog, &TSettingsDialog::Confirmed);
        dialog.Open();
        Retype(dialog.PortModemField(), "10010");
        QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
        QCOMPARE(control.Confirmed.size(), std::size_t(1));
        QCOMPARE(control.Confirmed[0].PortModem, std::string("10010"));
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.LastConfirm().Message, 45);
        QCOMPARE(dialog.PortModemField()->text(), QStringLiteral("10010"));
        QCOMPARE(confirmed.count(), 0);

        control.Result = {true, 0, ""};
        QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(confirmed.count(), 1);
        QCOMPARE(control.Stored.PortModem, std::string("10010"));
    }

    // In English every page, caption and button is English, the firmware box hidden or not;
    // only the language list keeps each language's own name. The texts that fit Linux
    // stand in Russian: the start at login, the through channel spelt right.
    void EnglishModeShowsNoCyrillicText() {
        // The first walk collects the Russian texts to check that the Linux wording is present and
        // "Windows" is absent.
        TFakeSettings control;
        TSettingsDialog dialog(control);
        dialog.Open();
        test_support::TCyrillicWalk russian;
        russian.Walk(dialog);
        const QString found = russian.Found().join(QLatin1Char('\n'));
        QVERIFY(found.contains(QStringLiteral("при входе в систему")));
        QVERIFY(found.contains(QStringLiteral("в сквозном канале")));
        QVERIFY2(!found.contains(QStringLiteral("Windows")), qPrintable(found));
        dialog.reject();

        dialog.ApplyLanguage(LanguageFolder / "English.lng");
        TSettingsForm form = control.Stored;
        form.GsmBoxShown = true;
        dialog.Load(form);
        // Qt's open() is used instead of Open, so the form just loaded, with the firmware box
        // shown, is not replaced by Stored.
        dialog.open();
        test_support::TCyrillicWalk walk({QStringLiteral("Русский")});
        walk.Walk(dialog);
        QVERIFY2(walk.Found().isEmpty(), qPrintable(walk.Found().join(QLatin1Char('\n'))));
        dialog.reject();
    }

    // Connect tests the loaded fields with the port parsed to 1884, whatever MQTT_Enabled says.
    // The status label then shows the fake's answer, and a language switch puts the initial text
    // back.
    void ConnectTestsTheFieldsAsTyped() {
        TFakeSettings control;
        TSettingsDialog dialog(control);
        dialog.Open();
        QCOMPARE(dialog.MqttStatusLabel()->text(), QStringLiteral("Связь не установлена"));
        TSettingsForm form = control.Stored;
        form.MQTT_IP = "10.0.0.5";
        form.MQTT_Port = "1884";
        form.MQTT_UserName = "u";
        form.MQTT_Password = "p";
        form.MQTT_ClientID = "c";
        form.MQTT_Enabled = false; // the button does not depend on it
        dialog.Load(form);
        QTest::mouseClick(dialog.ConnectButton(), Qt::LeftButton);
        QCOMPARE(control.Brokers.size(), std::size_t(1));
        QCOMPARE(control.Brokers[0].IP, std::string("10.0.0.5"));
        QCOMPARE(control.Brokers[0].Port, 1884);
        QCOMPARE(control.Brokers[0].UserName, std::string("u"));
        QCOMPARE(control.Brokers[0].Password, std::string("p"));
        QCOMPARE(control.Brokers[0].ClientID, std::string("c"));
        QCOMPARE(dialog.MqttStatusLabel()->text(), QStringLiteral("Связь установлена"));
        dialog.reject();

        // A language switch puts the first text back; reopening does not bring the old
        // outcome back, a new connection of the server does.
        dialog.ApplyLanguage(LanguageFolder / "Russian.lng");
        dialog.Open();
        QCOMPARE(dialog.MqttStatusLabel()->text(), QStringLiteral("Связь не установлена"));
        dialog.reject();
        control.Status = MqttNotConnectedLabel;
        dialog.Open();
        // Once Status holds the not-connected label, reopening shows "Нет связи".
        QCOMPARE(dialog.MqttStatusLabel()->text(), QStringLiteral("Нет связи"));
        dialog.reject();
    }
};

} // namespace vexa

// The moc include below is needed because the Q_OBJECT class is declared in this file.
QTEST_MAIN(vexa::TSettingsDialogTest)
#include "server_settings_dialog_test.moc"
