/*
 * Builds the import dialog and runs its common steps, leaving what the rows mean to a subclass
 * through FillLines, CheckAll, AddAll, ForgetLines and ReportLoadFailure. Control runs from Load
 * (the file dialog, then LoadWorkbook, which keeps the workbook and fills the sheet list) to Read
 * (ReadChosenSheet, which fills the grid through FillLines), then to Check when the layout has
 * one, and to Add. Grid row 0 is a header line holding the column numbers; subclasses address data
 * lines from 0 through SetCell and Cell, which add HeaderLines. Each step disables the panel while
 * it runs.
 */
#include "modules/frame/import_window.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>
#include <dlfcn.h>

namespace vexa {
namespace {

constexpr int ColumnCount = 6;
// The second header line (the column numbers) is the grid's first line.
constexpr int HeaderLines = 1;

QString FromUtf8(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

std::filesystem::path ModuleLanguageFolder(const void* address) {
    Dl_info info{};
    // dladdr names the file of the shared object holding address; when it finds none, the relative
    // folder "Language" is used, resolved against the working directory.
    if (::dladdr(address, &info) == 0 || !info.dli_fname) {
        return "Language";
    }
    // absolute resolves a relative dli_fname against the working directory.
    return std::filesystem::absolute(info.dli_fname).parent_path() / "Language";
}

TImportWindow::TImportWindow(TImportLayout layout, const std::filesystem::path& folder,
                             const QString& language, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::WindowMaximizeButtonHint),
      Layout(std::move(layout)) {
    // The texts are loaded first, since every caption below comes from them; a failed load leaves
    // each caption as its section and key.
    ModuleTexts.Load(folder, Layout.Prefix, language.toStdString());
    setWindowTitle(InterfaceText("F1"));
    setObjectName(QStringLiteral("ImportWindow"));

    Panel = new QWidget(this);
    Panel->setObjectName(QStringLiteral("Panel"));
    Panel->setFixedWidth(260);
    Note = new QLabel(InterfaceText("L1"), Panel);
    Note->setWordWrap(true);
    Prompt = new QLabel(InterfaceText("L2"), Panel);
    Prompt->setWordWrap(true);
    Sheets = new QComboBox(Panel);
    Sheets->setObjectName(QStringLiteral("Sheets"));
    Sheets->setEnabled(false);
    Load = new QPushButton(InterfaceText("B2"), Panel);
    Read = new QPushButton(InterfaceText("B1"), Panel);
    Read->setEnabled(false);
    Add = new QPushButton(InterfaceText("B4"), Panel);
    Add->setEnabled(false);
    auto* panelLayout = new QVBoxLayout(Panel);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    panelLayout->addWidget(Note);
    panelLayout->addWidget(Prompt);
    panelLayout->addWidget(Sheets);
    panelLayout->addWidget(Load);
    panelLayout->addWidget(Read);
    // Check exists only in this layout; otherwise it stays null, and every later use tests it.
    if (Layout.HasCheck) {
        Check = new QPushButton(InterfaceText("B3"), Panel);
        Check->setEnabled(false);
        panelLayout->addWidget(Check);
        connect(Check, &QPushButton::clicked, this, &TImportWindow::CheckLines);
    }
    panelLayout->addWidget(Add);
    panelLayout->addStretch(1);

    LogArea = new QPlainTextEdit(this);
    LogArea->setObjectName(QStringLiteral("Log"));
    LogArea->setReadOnly(true);
    Grid = new QTableWidget(this);
    Grid->setObjectName(QStringLiteral("Grid"));
    Grid->setColumnCount(ColumnCount);
    QStringList titles;
    for (int column = 0; column < ColumnCount; ++column) {
        titles << InterfaceText(("AG" + std::to_string(column + 1)).c_str());
    }
    Grid->setHorizontalHeaderLabels(titles);
    Grid->verticalHeader()->hide();
    Grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Grid->horizontalHeader()->setStretchLastSection(true);
    Grid->setWordWrap(false);
    // One header line plus one empty data line, so the grid does not open bare.
    ResetGrid(1);
    Grid->resizeColumnsToContents();
    Close = new QPushButton(InterfaceText("BC"), this);

    auto* top = new QHBoxLayout;
    top->addWidget(Panel);
    top->addWidget(LogArea, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(Close);
    auto* layoutAll = new QVBoxLayout(this);
    layoutAll->addLayout(top);
    layoutAll->addWidget(Grid, 1);
    layoutAll->addLayout(bottom);
    resize(900, 600);

    connect(Load, &QPushButton::clicked, this, &TImportWindow::AskForWorkbook);
    connect(Read, &QPushButton::clicked, this, &TImportWindow::ReadChosenSheet);
    connect(Add, &QPushButton::clicked, this, &TImportWindow::AddLines);
    connect(Close, &QPushButton::clicked, this, &QDialog::accept);
}

QString TImportWindow::Message(int code) const {
    return FromUtf8(ModuleTexts.Message(code));
}

QString TImportWindow::InterfaceText(const char* key) const {
    return FromUtf8(ModuleTexts.Interface(key));
}

void TImportWindow::AskForWorkbook() {
    // The panel stays disabled while the file dialog is open; a cancelled dialog enables it again,
    // otherwise LoadWorkbook does on both of its exits.
    SetPanelEnabled(false);
    const QString file = QFileDialog::getOpenFileName(this, Message(8), QString(), Message(7));
    if (file.isEmpty()) {
        SetPanelEnabled(true);
        return;
    }
    LoadWorkbook(file);
}

bool TImportWindow::LoadWorkbook(const QString& file) {
    SetPanelEnabled(false);
    LogArea->clear();
    Log(Message(9) + QLatin1Char(' ') + file + QStringLiteral(" ..."));
    Sheets->clear();
    Sheets->setEnabled(false);
    Read->setEnabled(false);
    if (Check) {
        Check->setEnabled(false);
    }
    Add->setEnabled(false);
    // Lines of the workbook before must not be checked or added as this one's.
    ClearGrid();
    // OpenWorkbook blocks until the workbook is read; the cursor is restored right after it,
    // before either exit.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    TOpenResult opened = OpenWorkbook(file.toStdString());
    QApplication::restoreOverrideCursor();
    if (!opened.Workbook) {
        // Dropping the old workbook keeps ReadChosenSheet from finding sheets of the previous
        // file.
        Workbook.reset();
        // The reason stays in the log, and another workbook may be chosen.
        ReportLoadFailure(FaultText(opened));
        SetPanelEnabled(true);
        return false;
    }
    Workbook = std::move(opened.Workbook);
    for (const std::string& entry : SheetListEntries(*Workbook, ModuleTexts.Message(23))) {
        Sheets->addItem(FromUtf8(entry));
    }
    // A sheet that gives nothing is said so, not left to look empty.
    for (const TSheet& sheet : Workbook->Sheets) {
        if (OfferedSheet(sheet.Name) && sheet.Fault != TSheetFault::None) {
            Log(SheetFaultText(sheet));
        }
    }
    // With no entry the log gets message 40 when the workbook has no sheets at all and 41 when it
    // has some but none is listed; message 10 follows either way.
    const bool any = Sheets->count() > 0;
    if (!any) {
        Log(Message(Workbook->Sheets.empty() ? 40 : 41));
    }
    Sheets->setEnabled(any);
    if (any) {
        Sheets->setCurrentIndex(0);
    }
    Log(Message(10));
    Read->setEnabled(any);
    SetPanelEnabled(true);
    return true;
}

QString TImportWindow::FaultText(const TOpenResult& opened) const {
    // The message is 29 plus the fault's underlying value, so the messages from 29 on follow the
    // order of TWorkbookFault.
    const int code = 29 + static_cast<int>(opened.Fault);
    // What the format's reader said helps whoever looks into a damaged file; it is English.
    return opened.Fault == TWorkbookFault::Damaged || opened.Fault == TWorkbookFault::FileUnreadable
               ? Message(code) + QStringLiteral(" (") + FromUtf8(opened.Error) + QLatin1Char(')')
               : Message(code);
}

QString TImportWindow::SheetFaultText(const TSheet& sheet) const {
    // Message 44 covers CellsUnreadable and None; message 42 comes before the sheet's name and the
    // reason after it.
    int reason = 44;
    switch (sheet.Fault) {
    case TSheetFault::BeyondColumns:
        reason = 43;
        break;
    case TSheetFault::PartUnreadable:
        reason = 45;
        break;
    case TSheetFault::None:
    case TSheetFault::CellsUnreadable:
        break;
    }
    return Message(42) + FromUtf8(sheet.Name) + Message(reason);
}

void TImportWindow::ClearGrid() {
    // The module forgets its lines before the grid is emptied, so the two never disagree.
    ForgetLines();
    ResetGrid(1);
    for (int column = 0; column < ColumnCount; ++column) {
        // Row 0 is the header line, reached through SetCellAt directly; blanking it removes the
        // column numbers.
        SetCellAt(0, column, QString());
    }
}

void TImportWindow::ReadChosenSheet() {
    SetPanelEnabled(false);
    const QString name = FromUtf8(SheetOfEntry(Sheets->currentText().toStdString()));
    Log(Message(1) + name + QStringLiteral("\" ..."));
    // Without a workbook the lookup is skipped and the same warning is shown as for a sheet that
    // is not found.
    const TSheet* sheet = Workbook ? Workbook->Find(name.toStdString()) : nullptr;
    if (!sheet) {
        if (Check) {
            Check->setEnabled(false);
        }
        Add->setEnabled(false);
        ResetGrid(1);
        // The message box is made once and reused; open returns at once, so the panel is enabled
        // again while it shows.
        if (!Unreadable) {
            Unreadable = new QMessageBox(QMessageBox::Warning, windowTitle(), QString(),
                                         QMessageBox::Ok, this);
        }
        Unreadable->setText(Message(6));
        Unreadable->open();
        SetPanelEnabled(true);
        return;
    }
    for (int column = 0; column < ColumnCount; ++column) {
        SetCellAt(0, column, QString::number(column + 1));
    }
    // The header numbers come first, then any previous sheet's lines are cut to one empty line
    // before FillLines writes its own.
    ResetGrid(1);
    FillLines(*sheet);
    FitColumns();
    if (sheet->Fault != TSheetFault::None) {
        Log(SheetFaultText(*sheet));
    }
    Log(Message(5));
    SetPanelEnabled(true);
    // With a Check button, Add waits for CheckLines; without one, Add is offered straight after
    // reading.
    if (Check) {
        Check->setEnabled(true);
        Add->setEnabled(false);
    } else {
        Add->setEnabled(true);
    }
}

void TImportWindow::CheckLines() {
    CheckAll();
    FitColumns();
    Add->setEnabled(true);
}

void TImportWindow::AddLines() {
    SetPanelEnabled(false);
    AddAll();
    FitColumns();
    SetPanelEnabled(true);
}

int TImportWindow::LineCount() const {
    // HeaderLines rows come before the data, so a grid of 3 rows holds 2 lines.
    return Grid->rowCount() - HeaderLines;
}

QString TImportWindow::Cell(int line, int column) const {
    const QTableWidgetItem* item = Grid->item(line + HeaderLines, column);
    // A cell never written has no item and reads as empty.
    return item ? item->text() : QString();
}

void TImportWindow::Log(const QString& text) {
    LogArea->appendPlainText(text);
}

void TImportWindow::ReplaceLastLog(const QString& text) {
    // The last block is the last log line; removing it and appending puts the new text in its
    // place.
    QTextCursor cursor(LogArea->document()->lastBlock());
    cursor.select(QTextCursor::BlockUnderCursor);
    cursor.removeSelectedText();
    LogArea->appendPlainText(text);
}

void TImportWindow::ResetGrid(int lines) {
    // setRowCount drops any data rows beyond lines; the loop blanks the rest, reusing their items.
    Grid->setRowCount(HeaderLines + lines);
    for (int line = 0; line < lines; ++line) {
        for (int column = 0; column < ColumnCount; ++column) {
            SetCell(line, column, QString());
        }
    }
}

void TImportWindow::SetCell(int line, int column, const QString& text) {
    if (line + HeaderLines >= Grid->rowCount()) {
        Grid->setRowCount(line + HeaderLines + 1);
    }
    SetCellAt(line + HeaderLines, column, text);
}

void TImportWindow::SetCellAt(int row, int column, const QString& text) {
    QTableWidgetItem* item = Grid->item(row, column);
    if (!item) {
        // The item is made on the first write; setItem hands it to the table.
        item = new QTableWidgetItem;
        Grid->setItem(row, column, item);
    }
    item->setText(text);
}

void TImportWindow::FitColumns() {
    Grid->resizeColumnsToContents();
}

void TImportWindow::SetPanelEnabled(bool enabled) {
    // The buttons keep their own states beneath the panel's.
    Panel->setEnabled(enabled);
}

} // namespace vexa
