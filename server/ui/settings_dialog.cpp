/*
 * Builds the six-page settings dialog once and records each translatable widget with its key and
 * Russian fallback, so the captions can be redone from any language file. Values move between the
 * controls and a TSettingsForm through Load and Form. Open refreshes the captions, the MQTT status
 * and the values from the control before showing the dialog. Confirm hands Form() to the control
 * and closes only on acceptance, while reject reloads the stored values. Typing rules for the
 * share count and the pass-through address come from settings_rules and run on edit, on focus-out
 * and before OK.
 */
#include "server/ui/settings_dialog.h"

#include "server/core/settings_rules.h"
#include "server/server_life.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

namespace vexa {

// Each TLifeSettings method forwards to the server life and returns its answer unchanged; unlike
// TLifeControl, none of them post to the loop.
TSettingsForm TLifeSettings::SettingsForm() {
    return Life.SettingsForm();
}

TConfirmResult TLifeSettings::ConfirmSettings(const TSettingsForm& form) {
    return Life.ConfirmSettings(form);
}

std::optional<std::string> TLifeSettings::TestMqtt(const TMqttParameters& broker) {
    return Life.TestMqtt(broker);
}

std::string TLifeSettings::MqttStatus() const {
    return Life.MqttStatus();
}

std::vector<TLanguageSet> TLifeSettings::Languages() const {
    return Life.LanguageList();
}

TLanguageSet TLifeSettings::CurrentLanguage() const {
    return Life.CurrentLanguage();
}

namespace {

// Five digits cover the highest port, 65535, and the field takes no more.
constexpr int PortLength = 5;
constexpr int SecondsLength = 9;
// A gateway number in its decimal reading has at most 10 digits (8 hexadecimal digits).
constexpr int GateNumberLength = 10;

QString FromUtf8(const std::string& text) {
    return QString::fromStdString(text);
}

std::string ToUtf8(const QString& text) {
    return text.toStdString();
}

// Creates an empty page and hands its grid back through the reference. The second column takes all
// spare width, so fields widen while the labels in column 0 keep their size.
QWidget* Page(QGridLayout*& grid) {
    auto* page = new QWidget;
    grid = new QGridLayout(page);
    grid->setColumnStretch(1, 1);
    return page;
}

// An empty stretching row after the last one keeps the page's rows packed at the top.
void EndPage(QGridLayout* grid) {
    grid->setRowStretch(grid->rowCount(), 1);
}

} // namespace

TSettingsDialog::TSettingsDialog(TSettingsControl& control, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      Control(control) {
    setModal(true);
    // The order matters: Build creates the widgets and records their captions, ApplyLanguage needs
    // those records, and Load of a default form fills every control before the first Open.
    Build();
    ApplyLanguage(Control.CurrentLanguage().FileName);
    Load(TSettingsForm{});
    // Captions of either language must fit: the size is fixed once, on the widest.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

// Records a widget to be recaptioned. ApplyLanguage walks only these records, so a widget added
// without one keeps its first text across language switches.
void TSettingsDialog::Caption(QWidget* widget, const char* key, const char* fallback) {
    Captions.push_back({widget, key, fallback});
}

// A null key gives an uncaptioned label. Box behaves the same way, which is why the UDP and
// signing boxes carry no text at all.
QLabel* TSettingsDialog::Label(const char* key, const char* fallback) {
    auto* label = new QLabel(QString::fromUtf8(fallback));
    if (key) {
        Caption(label, key, fallback);
    }
    return label;
}

QCheckBox* TSettingsDialog::Box(const char* key, const char* fallback) {
    auto* box = new QCheckBox(QString::fromUtf8(fallback));
    if (key) {
        Caption(box, key, fallback);
    }
    return box;
}

// Accepts digits only, up to maxLength of them. The validator is a child of the field and goes
// with it. Example: with PortLength 5 the field accepts 65535 but refuses a sixth digit.
QLineEdit* TSettingsDialog::DigitsField(int maxLength) {
    auto* field = new QLineEdit;
    field->setMaxLength(maxLength);
    field->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), field));
    return field;
}

void TSettingsDialog::Build() {
    Caption(this, "F2", "Настройки");
    auto* layout = new QVBoxLayout(this);
    Tabs = new QTabWidget(this);
    // Every page's caption in sight: the dialog is as wide as its row of tabs.
    Tabs->tabBar()->setUsesScrollButtons(false);
    Tabs->tabBar()->setExpanding(false);
    // Keys and fallbacks are in tab order, so index i matches the i-th addTab below and the TPage
    // values.
    const std::array<std::pair<const char*, const char*>, PageCount> pageCaptions = {{
        {"T2", "Настройки запуска"},
        {"T0", "Подключения"},
        {"T1", "Возможности"},
        {"T4", "Запись логов"},
        {"T5", "Интеграция"},
        {"T6", "Обслуживание"},
    }};
    Tabs->addTab(BuildStartPage(), QString());
    Tabs->addTab(BuildConnectionsPage(), QString());
    Tabs->addTab(BuildFeaturesPage(), QString());
    Tabs->addTab(BuildLogsPage(), QString());
    Tabs->addTab(BuildIntegrationPage(), QString());
    Tabs->addTab(BuildMaintenancePage(), QString());
    // Tabs get their fallback text now. The captions are recorded against the page widgets, which
    // ApplyLanguage finds again with indexOf.
    for (int i = 0; i < PageCount; ++i) {
        const auto& [key, fallback] = pageCaptions[static_cast<std::size_t>(i)];
        Tabs->setTabText(i, QString::fromUtf8(fallback));
        Caption(Tabs->widget(i), key, fallback);
    }
    layout->addWidget(Tabs);

    auto* strip = new QHBoxLayout;
    strip->addStretch(1);
    // OK has no caption record, so it reads OK in every language.
    Ok = new QPushButton(QStringLiteral("OK"));
    Ok->setDefault(true);
    Cancel = new QPushButton(QStringLiteral("Отмена"));
    Caption(Cancel, "B72", "Отмена");
    strip->addWidget(Ok);
    strip->addWidget(Cancel);
    layout->addLayout(strip);
    // OK goes through Confirm rather than accept, so the dialog stays open when the settings are
    // refused.
    connect(Ok, &QPushButton::clicked, this, &TSettingsDialog::Confirm);
    connect(Cancel, &QPushButton::clicked, this, &TSettingsDialog::reject);
}

QWidget* TSettingsDialog::BuildStartPage() {
    QGridLayout* grid = nullptr;
    QWidget* page = Page(grid);
    StartOnWindows = Box("CB8", "Запускать программу при входе в систему");
    AutoRun = Box("CB1", "Выполнять запуск подключений при старте программы");
    MultiStart = Box("CB9", "Разрешить одновременный запуск нескольких копий программы");
    grid->addWidget(StartOnWindows, 0, 0, 1, 2);
    grid->addWidget(AutoRun, 1, 0, 1, 2);
    grid->addWidget(MultiStart, 2, 0, 1, 2);
    // These two names are placeholders until Load fills the list from the control's language
    // files.
    Language = new QComboBox;
    Language->setEditable(false);
    Language->addItems({QStringLiteral("Русский"), QStringLiteral("English")});
    grid->addWidget(Label("L5", "Язык интерфейса "), 3, 0);
    grid->addWidget(Language, 3, 1);
    UpdateGroup = new QGroupBox(QStringLiteral(" Настройки получения обновлений "));
    Caption(UpdateGroup, "RG1", " Настройки получения обновлений ");
    auto* choices = new QVBoxLayout(UpdateGroup);
    UpdateAuto = new QRadioButton(QStringLiteral("Автоматическое обновление"));
    Caption(UpdateAuto, "RG1_1", "Автоматическое обновление");
    UpdateOperator = new QRadioButton(QStringLiteral("Обновление осуществляется оператором"));
    Caption(UpdateOperator, "RG1_2", "Обновление осуществляется оператором");
    choices->addWidget(UpdateAuto);
    choices->addWidget(UpdateOperator);
    // Ids 0 and 1 are the Update_Type values that Load and Form map to the two buttons.
    UpdateChoice = new QButtonGroup(this);
    UpdateChoice->addButton(UpdateAuto, 0);
    UpdateChoice->addButton(UpdateOperator, 1);
    grid->addWidget(UpdateGroup, 4, 0, 1, 2);
    EndPage(grid);
    return page;
}

QWidget* TSettingsDialog::BuildConnectionsPage() {
    QGridLayout* grid = nullptr;
    QWidget* page = Page(grid);
    int row = 0;
    // Places a label and its control side by side, then moves to the next row.
    const auto add = [&](QLabel* label, QWidget* control) {
        grid->addWidget(label, row, 0);
        grid->addWidget(control, row, 1);
        ++row;
    };
    PortModem = DigitsField(PortLength);
    add(Label("L1", "TCP порт подключения шлюзов"), PortModem);
    UdpEnabled = Box(nullptr, "");
    add(Label("L11", "Разрешены UDP подключения"), UdpEnabled);
    UdpPort = DigitsField(PortLength);
    add(Label("L12", "UDP порт подключения шлюзов"), UdpPort);
    TimeOutIn = DigitsField(SecondsLength);
    add(Label("L3", "Таймаут отключения шлюза, сек"), TimeOutIn);
    PortClient = DigitsField(PortLength);
    add(Label("L2", "Порт подключения клиентов"), PortClient);
    TimeOutOut = DigitsField(SecondsLength);
    add(Label("L4", "Таймаут отключения клиентов, сек"), TimeOutOut);
    // Allows two digits at most; the share-count rule connected below adjusts whatever was typed.
    SharePort = DigitsField(2);
    add(Label("L7", "Количество подключений к одному шлюзу"), SharePort);
    PortThru = DigitsField(PortLength);
    add(Label("L8", "Порт сквозного канала"), PortThru);
    ThruSign = Box(nullptr, "");
    add(Label("L9", "Подпись данных в сквозном канале"), ThruSign);
    ThruIP = new QLineEdit;
    // Four groups of three optional digits; an empty place shows as a blank.
    ThruIP->setInputMask(QStringLiteral("999.999.999.999; "));
    // The field is watched for focus-out in eventFilter, where the leaving rule applies.
    ThruIP->installEventFilter(this);
    add(Label("L10", "IP клиента сквозного канала"), ThruIP);
    EndPage(grid);

    // textEdited fires only on user input, not on setText, so replacing the text here does not
    // call this lambda again. The text is replaced only when the rule returns something different.
    connect(SharePort, &QLineEdit::textEdited, this, [this](const QString& typed) {
        const QString rule = FromUtf8(SharePortFieldText(ToUtf8(typed)));
        if (rule != typed) {
            SharePort->setText(rule);
        }
    });
    // The rule works on displayText, where the mask's blanks are spaces. setText moves the caret
    // to the end, so the caret position is saved and restored to let typing continue in place.
    connect(ThruIP, &QLineEdit::textEdited, this, [this] {
        const QString shown = ThruIP->displayText();
        const QString rule = FromUtf8(ThruAddressWhileTyping(ToUtf8(shown)));
        if (rule != shown) {
            const int caret = ThruIP->cursorPosition();
            ThruIP->setText(rule);
            ThruIP->setCursorPosition(caret);
        }
    });
    return page;
}

QWidget* TSettingsDialog::BuildFeaturesPage() {
    QGridLayout* grid = nullptr;
    QWidget* page = Page(grid);
    MultiSock = Box("CB6", "Включить регистрируемые подключения");
    MultiPort = Box("CB7", "Включить многопортовые подключения");
    EthernetPort = Box("DirectPorts", "Включить прямые подключения");
    Terminal = Box("CB3", "Включить терминал");
    Pointer = Box("CB2", "Отображать направление и трафик");
    int row = 0;
    // Each box spans both columns, one box per row.
    for (QCheckBox* box : {MultiSock, MultiPort, EthernetPort, Terminal, Pointer}) {
        grid->addWidget(box, row++, 0, 1, 2);
    }
    AutoPort = Box("CB16", "Автоматически присваивать порт начиная с");
    AutoPortNumber = DigitsField(PortLength);
    grid->addWidget(AutoPort, row, 0);
    grid->addWidget(AutoPortNumber, row++, 1);
    GsmUpdate = Box("CB5", "Включить обновление ПО шлюзов");
    grid->addWidget(GsmUpdate, row, 0, 1, 2);
    EndPage(grid);
    return page;
}

QWidget* TSettingsDialog::BuildLogsPage() {
    QGridLayout* grid = nullptr;
    QWidget* page = Page(grid);
    RecordLog = Box("CB12", "Запись логов для шлюза");
    RecordLogGate = DigitsField(GateNumberLength);
    grid->addWidget(RecordLog, 0, 0);
    grid->addWidget(RecordLogGate, 0, 1);
    EndPage(grid);
    return page;
}

QWidget* TSettingsDialog::BuildIntegrationPage() {
    QGridLayout* grid = nullptr;
    QWidget* page = Page(grid);
    Mqtt = Box("CB13", "Использовать MQTT сервер");
    grid->addWidget(Mqtt, 0, 0, 1, 2);
    int row = 1;
    const auto add = [&](QLabel* label, QWidget* control) {
        grid->addWidget(label, row, 0);
        grid->addWidget(control, row, 1);
        ++row;
    };
    MqttIP = new QLineEdit;
    add(Label("L13", "IP адрес"), MqttIP);
    MqttPort = DigitsField(PortLength);
    add(Label("L14", "Порт"), MqttPort);
    MqttUser = new QLineEdit;
    add(Label("L15", "Пользователь"), MqttUser);
    MqttPassword = new QLineEdit; // shown as typed
    add(Label("L16", "Пароль"), MqttPassword);
    MqttClientID = new QLineEdit;
    add(Label("L17", "Идентификатор"), MqttClientID);
    Connect = new QPushButton(QStringLiteral("Подключить"));
    Caption(Connect, "MqttConnect", "Подключить");
    MqttStatus = Label("L18", "Связь не установлена");
    grid->addWidget(Connect, row, 0);
    grid->addWidget(MqttStatus, row++, 1);
    Fnt4 = Box("CB15", "Включить сервер обмена с Fennet 4");
    grid->addWidget(Fnt4, row++, 0, 1, 2);
    ExchangePort = DigitsField(PortLength);
    // The exchange port is fixed at 3669 and disabled; Load and Form never touch it.
    ExchangePort->setText(QStringLiteral("3669"));
    ExchangePort->setEnabled(false);
    add(Label("L20", "Порт обмена"), ExchangePort);
    EndPage(grid);
    // Connect tests the broker with the fields as currently typed, without confirming the
    // settings.
    connect(Connect, &QPushButton::clicked, this, &TSettingsDialog::TestMqtt);
    return page;
}

QWidget* TSettingsDialog::BuildMaintenancePage() {
    QGridLayout* grid = nullptr;
    QWidget* page = Page(grid);
    GateDel = Box("CB14", "Удалять записи о шлюзах без связи более");
    GateDelDays = DigitsField(5);
    grid->addWidget(GateDel, 0, 0);
    grid->addWidget(GateDelDays, 0, 1);
    grid->addWidget(Label("L19", "дней"), 0, 2);
    // Spare width moves from the field's column to an empty column 3, which keeps the days field
    // and its label close together.
    grid->setColumnStretch(1, 0);
    grid->setColumnStretch(3, 1);
    EndPage(grid);
    // The days field is usable only while its box is checked; Load sets both again from the form.
    connect(GateDel, &QCheckBox::toggled, GateDelDays, &QLineEdit::setEnabled);
    GateDelDays->setEnabled(false);
    return page;
}

void TSettingsDialog::ApplyLanguage(const std::filesystem::path& languageFile) {
    // The file is remembered even when it cannot be read, and then every caption falls back to its
    // Russian text. Open and Confirm compare against this file to skip repeated reads.
    const auto texts = ReadInterfaceTexts(languageFile);
    LanguageFile = languageFile;
    for (const TCaption& c : Captions) {
        QString text = QString::fromUtf8(c.Fallback);
        if (texts) {
            // A file that lacks a key leaves that caption empty, as in every other window.
            text = FromUtf8(InterfaceText(*texts, c.Key));
        }
        // The dialog itself is checked first, then the tab pages, then the label, button and group
        // types. QCheckBox, QRadioButton and QPushButton all count as buttons. A record that
        // matches none of these is left unchanged.
        const int page = Tabs->indexOf(c.Widget);
        if (c.Widget == this) {
            setWindowTitle(text);
        } else if (page >= 0) {
            Tabs->setTabText(page, text);
        } else if (auto* label = qobject_cast<QLabel*>(c.Widget)) {
            label->setText(text);
        } else if (auto* button = qobject_cast<QAbstractButton*>(c.Widget)) {
            button->setText(text);
        } else if (auto* group = qobject_cast<QGroupBox*>(c.Widget)) {
            group->setTitle(text);
        }
    }
}

void TSettingsDialog::Load(const TSettingsForm& f) {
    Loading = true;
    // Shown keeps the whole form so that Form can return GsmBoxShown, which no control holds.
    Shown = f;
    StartOnWindows->setChecked(f.StartOnWindows);
    AutoRun->setChecked(f.AutoRun);
    MultiStart->setChecked(f.MultiStart);
    const auto languages = Control.Languages();
    // With language files present, the list is rebuilt from them and the form's name picks the
    // entry. Without any, the two fixed names are searched instead; an unknown name gives -1 from
    // findText, so no entry is chosen and Form reads an empty name.
    if (!languages.empty()) {
        Language->clear();
        for (const TLanguageSet& l : languages) {
            Language->addItem(FromUtf8(l.LngName));
        }
        Language->setCurrentIndex(LanguageListIndex(languages, f.LngName));
    } else {
        Language->setCurrentIndex(Language->findText(FromUtf8(f.LngName)));
    }
    // An exclusive group will not let both buttons be unchecked. Lifting exclusivity lets an
    // Update_Type other than 0 or 1 show as no choice: for example, 2 unchecks both buttons, and
    // Form then reads -1 from checkedId.
    UpdateChoice->setExclusive(false);
    UpdateAuto->setChecked(f.Update_Type == 0);
    UpdateOperator->setChecked(f.Update_Type == 1);
    UpdateChoice->setExclusive(true);

    PortModem->setText(FromUtf8(f.PortModem));
    UdpEnabled->setChecked(f.UDP_Enabled);
    UdpPort->setText(FromUtf8(f.UDP_Port));
    TimeOutIn->setText(FromUtf8(f.TimeOutIn));
    PortClient->setText(FromUtf8(f.PortClient));
    TimeOutOut->setText(FromUtf8(f.TimeOutOut));
    SharePort->setText(FromUtf8(f.SharePort));
    PortThru->setText(FromUtf8(f.PortThru));
    ThruSign->setChecked(f.PortThruSign);
    ThruIP->setText(FromUtf8(f.PortThruIP));

    MultiSock->setChecked(f.StartMultiSock);
    MultiPort->setChecked(f.StartMultiPort);
    EthernetPort->setChecked(f.StartEthernetPort);
    Terminal->setChecked(f.TerminalEnable);
    Pointer->setChecked(f.TrafficPointer);
    AutoPort->setChecked(f.AutoPortEnabled);
    AutoPortNumber->setText(FromUtf8(f.AutoPortNumber));
    GsmUpdate->setVisible(f.GsmBoxShown);
    // A hidden GSM box is also unchecked, so a stale tick cannot come back when the box is shown
    // again.
    GsmUpdate->setChecked(f.GsmBoxShown && f.GSMProgEnabled);

    RecordLog->setChecked(f.RecordLogEnabled);
    RecordLogGate->setText(FromUtf8(f.RecordLogGate));

    Mqtt->setChecked(f.MQTT_Enabled);
    MqttIP->setText(FromUtf8(f.MQTT_IP));
    MqttPort->setText(FromUtf8(f.MQTT_Port));
    MqttUser->setText(FromUtf8(f.MQTT_UserName));
    MqttPassword->setText(FromUtf8(f.MQTT_Password));
    MqttClientID->setText(FromUtf8(f.MQTT_ClientID));
    Fnt4->setChecked(f.FNT4Server_Enabled);

    GateDel->setChecked(f.GateDel_Enabled);
    // Set explicitly because toggled fires only when the check state actually changes.
    GateDelDays->setEnabled(f.GateDel_Enabled);
    GateDelDays->setText(FromUtf8(f.GateDelDepth));
    Loading = false;
}

TSettingsForm TSettingsDialog::Form() const {
    // Reads every control back as text or flags without checking them; the core judges the values
    // in ConfirmSettings.
    TSettingsForm f;
    f.StartOnWindows = StartOnWindows->isChecked();
    f.AutoRun = AutoRun->isChecked();
    f.MultiStart = MultiStart->isChecked();
    f.LngName = ToUtf8(Language->currentText());
    f.Update_Type = UpdateChoice->checkedId();
    f.PortModem = ToUtf8(PortModem->text());
    f.UDP_Enabled = UdpEnabled->isChecked();
    f.UDP_Port = ToUtf8(UdpPort->text());
    f.TimeOutIn = ToUtf8(TimeOutIn->text());
    f.PortClient = ToUtf8(PortClient->text());
    f.TimeOutOut = ToUtf8(TimeOutOut->text());
    f.SharePort = ToUtf8(SharePort->text());
    f.PortThru = ToUtf8(PortThru->text());
    f.PortThruSign = ThruSign->isChecked();
    // displayText keeps the mask's blank spaces, the same text the address rules worked on.
    f.PortThruIP = ToUtf8(ThruIP->displayText());
    f.StartMultiSock = MultiSock->isChecked();
    f.StartMultiPort = MultiPort->isChecked();
    f.StartEthernetPort = EthernetPort->isChecked();
    f.TerminalEnable = Terminal->isChecked();
    f.TrafficPointer = Pointer->isChecked();
    f.AutoPortEnabled = AutoPort->isChecked();
    f.AutoPortNumber = ToUtf8(AutoPortNumber->text());
    f.GsmBoxShown = Shown.GsmBoxShown;
    // When the box was hidden this flag is false, whatever the hidden control says.
    f.GSMProgEnabled = Shown.GsmBoxShown && GsmUpdate->isChecked();
    f.RecordLogEnabled = RecordLog->isChecked();
    f.RecordLogGate = ToUtf8(RecordLogGate->text());
    f.MQTT_Enabled = Mqtt->isChecked();
    f.MQTT_IP = ToUtf8(MqttIP->text());
    f.MQTT_Port = ToUtf8(MqttPort->text());
    f.MQTT_UserName = ToUtf8(MqttUser->text());
    f.MQTT_Password = ToUtf8(MqttPassword->text());
    f.MQTT_ClientID = ToUtf8(MqttClientID->text());
    f.FNT4Server_Enabled = Fnt4->isChecked();
    f.GateDel_Enabled = GateDel->isChecked();
    f.GateDelDepth = ToUtf8(GateDelDays->text());
    return f;
}

void TSettingsDialog::Open() {
    const TLanguageSet language = Control.CurrentLanguage();
    // Captions are redone only when the current language file differs from the one last applied,
    // for example after a switch made from the main window's menu.
    if (std::filesystem::path(language.FileName) != LanguageFile) {
        ApplyLanguage(language.FileName);
    }
    // A connection made since the last opening shows its outcome; otherwise the label keeps
    // its text (the last test's, or its first one after a language switch).
    if (const std::string status = Control.MqttStatus(); status != SeenStatus) {
        SeenStatus = status;
        MqttStatus->setText(FromUtf8(status));
    }
    Load(Control.SettingsForm());
    // A dialog that is already showing is hidden first, so open() shows it again as window-modal,
    // on the Features page.
    if (isVisible()) {
        hide();
    }
    Tabs->setCurrentIndex(PageFeatures);
    open();
}

void TSettingsDialog::Confirm() {
    // The address field's rule applies also when "OK" is pressed while it has the focus.
    LeaveThruAddress();
    // LastResult is kept either way, so LastConfirm also reports a refusal. On a refusal the
    // dialog stays open with the operator's values.
    LastResult = Control.ConfirmSettings(Form());
    if (!LastResult.Accepted) {
        return;
    }
    // Accepting may have switched the language, so the captions follow the file the control now
    // reports before the dialog closes.
    const std::filesystem::path before = LanguageFile;
    const TLanguageSet language = Control.CurrentLanguage();
    if (std::filesystem::path(language.FileName) != before) {
        ApplyLanguage(language.FileName);
    }
    accept();
    // Confirmed is emitted after accept, so its receivers run once the dialog has closed.
    emit Confirmed();
}

void TSettingsDialog::reject() {
    // Discards the edits at once by reloading the stored values; Open reloads them again before
    // the next showing.
    Load(Control.SettingsForm());
    QDialog::reject();
}

void TSettingsDialog::LeaveThruAddress() {
    const QString shown = ThruIP->displayText();
    // Applies the leaving rule to the displayed text and writes back only a changed result.
    const QString rule = FromUtf8(ThruAddressOnLeave(ToUtf8(shown)));
    if (rule != shown) {
        ThruIP->setText(rule);
    }
}

void TSettingsDialog::TestMqtt() {
    TMqttParameters broker;
    broker.IP = ToUtf8(MqttIP->text());
    // When PortFromField yields no value, the test uses 1883, the standard MQTT port.
    broker.Port = PortFromField(ToUtf8(MqttPort->text())).value_or(1883);
    broker.UserName = ToUtf8(MqttUser->text());
    broker.Password = ToUtf8(MqttPassword->text());
    broker.ClientID = ToUtf8(MqttClientID->text());
    // No answer leaves the label as it was. An answer is also stored in SeenStatus, so Open
    // overwrites the label only if the server's status later differs from it.
    if (const auto label = Control.TestMqtt(broker)) {
        SeenStatus = *label;
        MqttStatus->setText(FromUtf8(*label));
    }
}

bool TSettingsDialog::eventFilter(QObject* watched, QEvent* event) {
    // Only the address field's focus-out triggers the rule, and the event is still passed on
    // through QDialog's filter.
    if (watched == ThruIP && event->type() == QEvent::FocusOut) {
        LeaveThruAddress();
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace vexa
