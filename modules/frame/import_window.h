// The window both import modules show: the left panel (note, prompt, sheet list and the
// buttons), the log, the grid of six columns and the close button. It loads a workbook
// through the reader process and offers its sheets; what a sheet's rows become and what the
// buttons after "Считать лист" do is the module's.
#pragma once

#include "modules/frame/module_texts.h"
#include "modules/frame/spreadsheet.h"

#include <QDialog>
#include <QString>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QMessageBox;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace vexa {

struct TImportLayout {
    std::string Prefix; // the language files' name pattern: "<Prefix>*.lng"
    bool HasCheck = false;
};

class TImportWindow : public QDialog {
    Q_OBJECT

  public:
    // folder: the module's "Language" folder; language: the server's language name.
    TImportWindow(TImportLayout layout, const std::filesystem::path& folder,
                  const QString& language, QWidget* parent = nullptr);

    // "Загрузить" after its open dialog: reads the workbook and fills the sheet list. False
    // when it could not be read (the log says why).
    Q_INVOKABLE bool LoadWorkbook(const QString& file);
    // "Считать лист" for the chosen entry of the sheet list.
    Q_INVOKABLE void ReadChosenSheet();
    Q_INVOKABLE void CheckLines();
    Q_INVOKABLE void AddLines();

    const TModuleTexts& Texts() const { return ModuleTexts; }
    // Data lines of the grid (below the two header lines).
    int LineCount() const;
    QString Cell(int line, int column) const;

  protected:
    // The module's part. Lines are 0-based below the header lines.
    virtual void FillLines(const TSheet& sheet) = 0;
    virtual void CheckAll() {}
    virtual void AddAll() = 0;
    // The lines the module took from the last sheet are gone from the grid (another
    // workbook, or a failed load): the module drops its copy too.
    virtual void ForgetLines() {}
    // A workbook that could not be read: the log says why.
    virtual void ReportLoadFailure(const QString& reason) { Log(reason); }

    QString Message(int code) const;
    QString InterfaceText(const char* key) const;
    void Log(const QString& text);
    void ReplaceLastLog(const QString& text);
    // Grid with its header lines and n empty data lines.
    void ResetGrid(int lines);
    void SetCell(int line, int column, const QString& text);
    void FitColumns();
    void SetPanelEnabled(bool enabled);
    QPushButton* CheckButton() const { return Check; }
    QPushButton* AddButton() const { return Add; }

  private:
    void AskForWorkbook();
    // The grid back to its header and one empty line, the column numbers gone.
    void ClearGrid();
    // Why a workbook could not be read, or why a sheet gives no row, in the module's words.
    QString FaultText(const TOpenResult& opened) const;
    QString SheetFaultText(const TSheet& sheet) const;
    void SetCellAt(int row, int column, const QString& text);

    TImportLayout Layout;
    TModuleTexts ModuleTexts;
    std::optional<TWorkbook> Workbook;

    QWidget* Panel = nullptr;
    QLabel* Note = nullptr;
    QLabel* Prompt = nullptr;
    QComboBox* Sheets = nullptr;
    QPushButton* Load = nullptr;
    QPushButton* Read = nullptr;
    QPushButton* Check = nullptr;
    QPushButton* Add = nullptr;
    QPushButton* Close = nullptr;
    QPlainTextEdit* LogArea = nullptr;
    QTableWidget* Grid = nullptr;
    QMessageBox* Unreadable = nullptr;
};

// The folder "Language" beside the shared library that holds address (a function of it).
std::filesystem::path ModuleLanguageFolder(const void* address);

} // namespace vexa
