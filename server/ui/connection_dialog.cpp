/*
 * Builds the connection dialog's widgets, fills their captions from the language texts, and moves
 * a TConnectionForm between the core and the controls. OpenNew and OpenForEdit first copy the
 * fields back into Form (once the dialog has been shown before), let the core prepare the form,
 * and then ShowForm writes it into the controls and opens the dialog. "OK" runs Confirm: the
 * fields are read again and ApplyConnectionForm decides. On success the Applied callback runs and
 * the dialog is accepted; otherwise a hint balloon points at the control concerned.
 * ConnectConnectionCommands wires the grid's add, edit and delete signals to the dialog and the
 * core.
 */
#include "server/ui/connection_dialog.h"

#include "common/gateway_number.h"
#include "platform/text_format.h"
#include "server/tables/tables.h"
#include "server/ui/gateway_grid.h"
#include "server/ui/hint_balloon.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace vexa {
namespace {

// How long a refusal's hint stays, and where it points: the field's left edge plus 62
// pixels, lower for the texts that name a range or a port in use (so that they do not
// cover the field's own text).
constexpr int HintLeft = 62;
// Vertical offset of the lowered hints; hints that are not lowered use 0, so a range refusal sits
// 45 pixels lower than a missing-port one.
constexpr int HintLowered = 45;

// The row's fields hold at most this many characters of code page 1251.
constexpr int DescriptionLength = 20;
constexpr int NoteLength = 100;

// QString::fromStdString reads the bytes as UTF-8, which is how the form's strings reach the
// controls.
QString FromUtf8(const std::string& text) {
    return QString::fromStdString(text);
}

// The validator lets through only up to nine ASCII digits, so the field is always empty or a digit
// string such as "65536". Ranges are left to the core's checks, and nine digits (at most
// 999999999) still fit a 32-bit int.
QLineEdit* DigitsField(QWidget* parent) {
    auto* field = new QLineEdit(parent);
    static const QRegularExpression digits(QStringLiteral("[0-9]{0,9}"));
    field->setValidator(new QRegularExpressionValidator(digits, field));
    return field;
}

} // namespace

// The window hints leave only the title and the close button in the title bar.
TConnectionDialog::TConnectionDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint) {
    setModal(true);

    DescriptionLabel = new QLabel(this);
    NoteLabel = new QLabel(this);
    ServerPortLabel = new QLabel(this);
    Channel1Label = new QLabel(this);
    Channel2Label = new QLabel(this);
    Description = new QLineEdit(this);
    Description->setMaxLength(DescriptionLength);
    Note = new QLineEdit(this);
    Note->setMaxLength(NoteLength);
    ServerPort = DigitsField(this);
    Channel1 = DigitsField(this);
    Channel2 = DigitsField(this);

    TypeBox = new QGroupBox(this);
    Ethernet = new QRadioButton(TypeBox);
    Com = new QRadioButton(TypeBox);
    // Button groups are exclusive by default; ShowForm switches that off briefly so that a group
    // can show no choice at all.
    TypeChoices = new QButtonGroup(this);
    TypeChoices->addButton(Ethernet);
    TypeChoices->addButton(Com);
    auto* typeLayout = new QHBoxLayout(TypeBox);
    typeLayout->addWidget(Ethernet);
    typeLayout->addWidget(Com);

    TimeoutBox = new QGroupBox(this);
    TimeoutNotUsed = new QRadioButton(TimeoutBox);
    TimeoutUsed = new QRadioButton(TimeoutBox);
    TimeoutChoices = new QButtonGroup(this);
    TimeoutChoices->addButton(TimeoutNotUsed);
    TimeoutChoices->addButton(TimeoutUsed);
    auto* timeoutLayout = new QHBoxLayout(TimeoutBox);
    timeoutLayout->addWidget(TimeoutNotUsed);
    timeoutLayout->addWidget(TimeoutUsed);

    auto* fields = new QGridLayout;
    fields->addWidget(DescriptionLabel, 0, 0);
    fields->addWidget(Description, 0, 1);
    fields->addWidget(NoteLabel, 1, 0);
    fields->addWidget(Note, 1, 1);
    fields->addWidget(TypeBox, 2, 0, 1, 2);
    fields->addWidget(TimeoutBox, 3, 0, 1, 2);
    fields->addWidget(ServerPortLabel, 4, 0);
    fields->addWidget(ServerPort, 4, 1);
    fields->addWidget(Channel1Label, 5, 0);
    fields->addWidget(Channel1, 5, 1);
    fields->addWidget(Channel2Label, 6, 0);
    fields->addWidget(Channel2, 6, 1);
    fields->setColumnMinimumWidth(1, 260);

    Ok = new QPushButton(QStringLiteral("OK"), this);
    Ok->setDefault(true);
    Cancel = new QPushButton(this);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(Ok);
    buttons->addWidget(Cancel);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addStretch(1);
    layout->addLayout(buttons);
    // The dialog takes the layout's size hint and cannot be resized by the operator.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(Ok, &QPushButton::clicked, this, &TConnectionDialog::Confirm);
    connect(Cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Must come after every control exists, because SetTexts writes into all the labels, fields
    // and group boxes.
    SetTexts(std::nullopt);
}

// The lambda takes the language file's text for a key, and the built-in text when there are no
// texts or the entry is empty. A language change also resets the description field and
// Form.Description to the default, discarding what was typed there.
void TConnectionDialog::SetTexts(const std::optional<TInterfaceTexts>& texts) {
    const auto text = [&texts](const char* key, const char* fallback) {
        if (texts) {
            const std::string found = InterfaceText(*texts, key);
            if (!found.empty()) {
                return QString::fromStdString(found);
            }
        }
        return QString::fromUtf8(fallback);
    };
    DescriptionDefault = text("L113", "Описание");
    DescriptionLabel->setText(DescriptionDefault);
    Description->setText(DescriptionDefault);
    NoteLabel->setText(text("L114", "Примечание"));
    // The group captions carry their own spaces in the language file, quoted.
    TypeBox->setTitle(text("RG111", " Тип подключения ").remove(QLatin1Char('"')));
    Ethernet->setText(text("RG111_1", "Ethernet-порт"));
    Com->setText(text("RG111_2", "COM-порт"));
    TimeoutBox->setTitle(text("RG112", " Таймаут отключения ").remove(QLatin1Char('"')));
    TimeoutNotUsed->setText(text("RG112_1", "Не использовать"));
    TimeoutUsed->setText(text("RG112_2", "Использовать"));
    ServerPortLabel->setText(text("L111", "Порт сервера"));
    Channel1Label->setText(text("L115", "Порт канала #1"));
    Channel2Label->setText(text("L116", "Порт канала #2"));
    Cancel->setText(text("B112", "Отменить"));
    Form.Description = DescriptionDefault.toStdString();
    NewCaption = text("ConnNew", "Создание подключения");
    EditCaption = text("ConnEdit", "Редактирование подключения #");
    // The built-in text is copied into a std::string so that c_str yields a null-terminated
    // string. The result is stored at the refusal's enum value, which must stay below the array's
    // six slots.
    const auto refusal = [&](TConnectionRefusal r, const char* key) {
        const std::string_view builtIn = RefusalText(r);
        RefusalTexts[static_cast<std::size_t>(r)] = text(key, std::string(builtIn).c_str());
    };
    refusal(TConnectionRefusal::ServerPortMissing, "ConnNoPort");
    refusal(TConnectionRefusal::PortsEqual, "ConnSamePorts");
    refusal(TConnectionRefusal::PortRange, "ConnRange");
    refusal(TConnectionRefusal::ComPortRange, "ConnComRange");
    refusal(TConnectionRefusal::PortInUse, "ConnInUse");
    // "%1" is filled with MaxRowCount in Confirm.
    FullText = text("ConnFull", "Таблица подключений заполнена: %1 строк");
    GoneText = text("ConnGone", "Строка удалена из таблицы");
    NoTypeText = text("ConnNoType", "Выберите тип подключения");
    // A dialog on show takes the new caption at once.
    if (isVisible()) {
        setWindowTitle(FormCaption());
    }
}

// A negative Form.Index means a new connection. Otherwise the edit caption gets the edited row's
// IDD appended as text after its "#".
QString TConnectionDialog::FormCaption() const {
    if (Form.Index < 0) {
        return NewCaption;
    }
    return EditCaption + FromUtf8(IddText(static_cast<std::uint64_t>(Form.EditedIDD)));
}

// ReadForm runs first so that the core prepares the form from what the operator last left in the
// fields.
void TConnectionDialog::OpenNew() {
    ReadForm();
    OpenNewConnection(Form);
    ShowForm();
}

// When the core finds no row on that line, nothing is shown, but Form has still been refreshed
// from the fields.
bool TConnectionDialog::OpenForEdit(int gridRow) {
    ReadForm();
    if (!OpenConnectionForEdit(Form, gridRow)) {
        return false;
    }
    ShowForm();
    return true;
}

// Clears the previous outcome and hint, so LastResult and LastHint only ever describe the current
// opening.
void TConnectionDialog::ShowForm() {
    Last.reset();
    HintText.clear();
    HintField = nullptr;
    setWindowTitle(FormCaption());
    Description->setText(FromUtf8(Form.Description));
    Note->setText(FromUtf8(Form.Note));
    // A cleared group shows neither choice: exclusive groups cannot be emptied otherwise.
    TypeChoices->setExclusive(false);
    Ethernet->setChecked(Form.Type == TConnectionType::Ethernet);
    Com->setChecked(Form.Type == TConnectionType::Com);
    TypeChoices->setExclusive(true);
    TypeBox->setEnabled(Form.TypeEnabled);
    TimeoutChoices->setExclusive(false);
    TimeoutNotUsed->setChecked(Form.Timeout == TDisconnectTimeout::NotUsed);
    TimeoutUsed->setChecked(Form.Timeout == TDisconnectTimeout::Used);
    TimeoutChoices->setExclusive(true);
    TimeoutBox->setEnabled(Form.TimeoutEnabled);
    ServerPort->setText(FromUtf8(Form.ServerPort));
    ServerPort->setEnabled(Form.ServerPortEnabled);
    Channel1->setText(FromUtf8(Form.Channel1));
    Channel2->setText(FromUtf8(Form.Channel2));
    // From now on ReadForm copies the controls back into Form.
    Opened = true;
    // open() shows the dialog window-modal and returns at once, so OpenNew and OpenForEdit do not
    // wait for the operator.
    open();
}

// A group with neither button checked reads back as None, which is how the core sees a missing
// choice (NoType).
void TConnectionDialog::ReadForm() {
    // The fields keep what the operator left in them between openings; before the first
    // one they hold nothing yet, and the form's own first texts stand.
    if (!Opened) {
        return;
    }
    Form.Description = Description->text().toStdString();
    Form.Note = Note->text().toStdString();
    Form.Type = Ethernet->isChecked() ? TConnectionType::Ethernet
                : Com->isChecked()    ? TConnectionType::Com
                                      : TConnectionType::None;
    Form.Timeout = TimeoutNotUsed->isChecked() ? TDisconnectTimeout::NotUsed
                   : TimeoutUsed->isChecked()  ? TDisconnectTimeout::Used
                                               : TDisconnectTimeout::None;
    Form.ServerPort = ServerPort->text().toStdString();
    Form.Channel1 = Channel1->text().toStdString();
    Form.Channel2 = Channel2->text().toStdString();
}

// Field None, or any value not listed, points the hint at the OK button.
QWidget* TConnectionDialog::FieldWidget(TConnectionField field) const {
    switch (field) {
    case TConnectionField::ServerPort:
        return ServerPort;
    case TConnectionField::Channel1:
        return Channel1;
    case TConnectionField::Channel2:
        return Channel2;
    case TConnectionField::None:
        break;
    }
    return Ok;
}

// Last is stored before the branch, so refusals and a full or changed table are recorded just as a
// success is.
void TConnectionDialog::Confirm() {
    ReadForm();
    const TApplyResult result = ApplyConnectionForm(Form);
    Last = result;
    switch (result.Outcome) {
    // The redraw request runs before accept() closes the dialog.
    case TApplyOutcome::Applied:
        if (Applied) {
            Applied();
        }
        accept();
        return;
    case TApplyOutcome::Refused:
        // Range and in-use refusals are lowered so the balloon does not cover the digits already
        // in the field.
        ShowHint(FieldWidget(result.Check.Field),
                 RefusalTexts.at(static_cast<std::size_t>(result.Check.Refusal)),
                 result.Check.Refusal == TConnectionRefusal::PortRange ||
                     result.Check.Refusal == TConnectionRefusal::ComPortRange ||
                     result.Check.Refusal == TConnectionRefusal::PortInUse);
        return;
    case TApplyOutcome::TableFull:
        ShowHint(Ok, QString::fromStdString(
                         FillPlaces(FullText.toStdString(), {std::to_string(MaxRowCount)})));
        return;
    case TApplyOutcome::RowGone:
        ShowHint(Ok, GoneText);
        return;
    case TApplyOutcome::NoType:
        ShowHint(TypeBox, NoTypeText);
        return;
    }
}

// The balloon is created on the first refusal as the dialog's child and reused afterwards. Focus
// moves to the named control so the operator can correct it at once.
void TConnectionDialog::ShowHint(QWidget* field, const QString& text, bool lowered) {
    HintText = text;
    HintField = field;
    if (!Hint) {
        Hint = new THintBalloon(this);
    }
    Hint->ShowAt(field, HintLeft, lowered ? HintLowered : 0, text);
    field->setFocus();
}

// Add and edit go through the dialog. Delete bypasses it and removes the rows as the grid showed
// them, and it asks for a redraw only when RemoveShownRows reports at least one row removed and a
// redraw function was given. Using the dialog as the context object disconnects these lambdas when
// the dialog is destroyed.
void ConnectConnectionCommands(TGatewayGrid& grid, TConnectionDialog& dialog,
                               std::function<void()> redraw) {
    dialog.SetApplied(redraw);
    QObject::connect(&grid, &TGatewayGrid::AddConnectionRequested, &dialog,
                     [&dialog] { dialog.OpenNew(); });
    QObject::connect(&grid, &TGatewayGrid::EditConnectionRequested, &dialog,
                     [&dialog](int gridRow) { dialog.OpenForEdit(gridRow); });
    QObject::connect(&grid, &TGatewayGrid::DeleteConnectionsRequested, &dialog,
                     [redraw](const std::vector<TShownRow>& rows) {
                         if (RemoveShownRows(rows) > 0 && redraw) {
                             redraw();
                         }
                     });
}

} // namespace vexa
