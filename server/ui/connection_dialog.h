// The connection dialog: a new fixed-port connection, or a row of the gateway table edited.
// It only shows a TConnectionForm and hands it back: the checks, the refusals and the writing
// of the row are the core's (ApplyConnectionForm). A refusal is a hint at the field it
// names and leaves the dialog open with nothing written.
#pragma once

#include "server/core/language.h"
#include "server/fixedport/connection_model.h"

#include <QDialog>
#include <QString>
#include <array>
#include <functional>
#include <optional>

class QButtonGroup;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace vexa {

class TGatewayGrid;
class THintBalloon;

class TConnectionDialog final : public QDialog {
    Q_OBJECT

  public:
    explicit TConnectionDialog(QWidget* parent = nullptr);

    // Captions from the language file (built-in ones where it has none). The description
    // field takes the file's "Описание" text again, as a new connection starts from it.
    void SetTexts(const std::optional<TInterfaceTexts>& texts);

    // "Добавить нерегистрируемое подключение": the form for a new connection, shown modally.
    void OpenNew();
    // "Редактировать подключение": the row on grid line gridRow (1-based). False, with
    // nothing shown, when no row is on that line.
    bool OpenForEdit(int gridRow);

    // What the last "OK" ended in, and the refusal it showed (tests, and the hint).
    std::optional<TApplyResult> LastResult() const { return Last; }
    QString LastHint() const { return HintText; }
    QWidget* LastHintField() const { return HintField; }
    THintBalloon* HintWindow() const { return Hint; }
    // Called after a row was written (the grid asks for a redraw).
    void SetApplied(std::function<void()> applied) { Applied = std::move(applied); }

    // The controls, for tests and the screenshot.
    QLineEdit* DescriptionField() const { return Description; }
    QLineEdit* NoteField() const { return Note; }
    QLineEdit* ServerPortField() const { return ServerPort; }
    QLineEdit* Channel1Field() const { return Channel1; }
    QLineEdit* Channel2Field() const { return Channel2; }
    QRadioButton* EthernetChoice() const { return Ethernet; }
    QRadioButton* ComChoice() const { return Com; }
    QRadioButton* TimeoutNotUsedChoice() const { return TimeoutNotUsed; }
    QRadioButton* TimeoutUsedChoice() const { return TimeoutUsed; }
    QGroupBox* TypeGroup() const { return TypeBox; }
    QGroupBox* TimeoutGroup() const { return TimeoutBox; }
    QPushButton* OkButton() const { return Ok; }
    QPushButton* CancelButton() const { return Cancel; }

  private:
    void Confirm();
    void ShowForm();
    // "Создание подключения", or the edit caption with the edited row's number.
    QString FormCaption() const;
    void ReadForm();
    // lowered: below the field's text (the range and in-use texts), else level with it.
    void ShowHint(QWidget* field, const QString& text, bool lowered = false);
    QWidget* FieldWidget(TConnectionField field) const;

    TConnectionForm Form;
    std::optional<TApplyResult> Last;
    QString HintText;
    QWidget* HintField = nullptr;
    std::function<void()> Applied;
    QString DescriptionDefault;
    // The captions and refusals in the current language, by the words the core names them.
    QString NewCaption;
    QString EditCaption;
    std::array<QString, 6> RefusalTexts;
    QString FullText;
    QString GoneText;
    QString NoTypeText;
    bool Opened = false;
    THintBalloon* Hint = nullptr;

    QLabel* DescriptionLabel = nullptr;
    QLabel* NoteLabel = nullptr;
    QLabel* ServerPortLabel = nullptr;
    QLabel* Channel1Label = nullptr;
    QLabel* Channel2Label = nullptr;
    QLineEdit* Description = nullptr;
    QLineEdit* Note = nullptr;
    QLineEdit* ServerPort = nullptr;
    QLineEdit* Channel1 = nullptr;
    QLineEdit* Channel2 = nullptr;
    QGroupBox* TypeBox = nullptr;
    QGroupBox* TimeoutBox = nullptr;
    QButtonGroup* TypeChoices = nullptr;
    QButtonGroup* TimeoutChoices = nullptr;
    QRadioButton* Ethernet = nullptr;
    QRadioButton* Com = nullptr;
    QRadioButton* TimeoutNotUsed = nullptr;
    QRadioButton* TimeoutUsed = nullptr;
    QPushButton* Ok = nullptr;
    QPushButton* Cancel = nullptr;
};

// The grid's connection commands: add and edit (menu and double click) open the dialog,
// delete removes the rows on the chosen lines as the grid showed them. redraw asks the
// server for a display tick soon, so that the grid shows the change without waiting for the
// next periodic one.
void ConnectConnectionCommands(TGatewayGrid& grid, TConnectionDialog& dialog,
                               std::function<void()> redraw);

} // namespace vexa
