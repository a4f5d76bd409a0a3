// Setloom: the configuration import. A sheet's rows become Ethernet fixed-port connections
// (a name, a server port and a channel port per line); the server checks every pair and
// creates what it accepts.
#include "modules/frame/import_rows.h"
#include "modules/frame/import_window.h"
#include "server/plugins/vexa_plugin_abi.h"

#include <QApplication>

namespace vexa {
namespace {

// Unlike the notes import, it keeps the parsed lines, so checking and adding work from them rather
// than from the table's text.
class TConfigurationImport final : public TImportWindow {
  public:
    TConfigurationImport(const std::filesystem::path& folder, const QString& language,
                         TVexaCheckPorts checkPorts, TVexaAddEthConnection addConnection)
        : TImportWindow({"Setloom", true}, folder, language), CheckPorts(checkPorts),
          AddConnection(addConnection) {}

  protected:
    // Dropped when a sheet is forgotten, so CheckAll and AddAll never act on the lines of a
    // previous sheet.
    void ForgetLines() override { Lines.clear(); }

    // The port markers come from the language texts. Columns 0-3 get the line's number, its name
    // and the two ports as read.
    void FillLines(const TSheet& sheet) override {
        Lines = ReadPortLines(sheet, PortMarkersOf(Texts()));
        for (std::size_t i = 0; i < Lines.size(); ++i) {
            const TPortLine& line = Lines[i];
            const int at = static_cast<int>(i);
            SetCell(at, 0, QString::number(line.Number));
            SetCell(at, 1, QString::fromStdString(line.Name));
            SetCell(at, 2, QString::fromStdString(line.ServerPort));
            SetCell(at, 3, QString::fromStdString(line.ChannelPort));
        }
    }

    void CheckAll() override {
        Log(Message(11));
        int problems = 0;
        for (std::size_t i = 0; i < Lines.size(); ++i) {
            // A missing check function counts as code 255, so every line is counted as a problem.
            const int code = CheckPorts ? CheckPorts(FieldNumber(Lines[i].ServerPort),
                                                     FieldNumber(Lines[i].ChannelPort))
                                        : 255;
            // Each nonzero code adds one; the total is logged after all lines are checked.
            problems += code != 0;
            // The code's text goes to column 5.
            SetCell(static_cast<int>(i), 5, QString::fromStdString(CheckResultText(code, Texts())));
        }
        Log(Message(18) + QString::number(problems));
    }

    void AddAll() override {
        Log(Message(19));
        // Same counter as the notes import: with 3 lines it shows 0 of 4, then 2, 3 and 4 of 4.
        const QString total = QString::number(static_cast<int>(Lines.size()) + 1);
        Log(Message(20) + QStringLiteral("0") + Message(21) + total + QStringLiteral(" ..."));
        for (std::size_t i = 0; i < Lines.size(); ++i) {
            ReplaceLastLog(Message(20) + QString::number(static_cast<int>(i) + 2) + Message(21) +
                           total + QStringLiteral(" ..."));
            // The line's name is sent as the connection's note, and it lives until after the call
            // that reads its UTF-16 buffer.
            const QString note = QString::fromStdString(Lines[i].Name);
            // A missing add function or any nonzero result only beeps. The loop goes on, and the
            // table is not marked.
            if (!AddConnection ||
                AddConnection(FieldNumber(Lines[i].ServerPort), FieldNumber(Lines[i].ChannelPort),
                              reinterpret_cast<const TVexaChar16*>(note.utf16())) != 0) {
                QApplication::beep();
            }
            QApplication::processEvents();
        }
        Log(Message(22));
    }

  private:
    // Both server functions may be null; each use falls back as above.
    TVexaCheckPorts CheckPorts;
    TVexaAddEthConnection AddConnection;
    std::vector<TPortLine> Lines;
};

} // namespace
} // namespace vexa

extern "C" __attribute__((visibility("default"))) int32_t
Module_ShowWindow(const TVexaChar16* language, TVexaProc procA, TVexaProc procB) {
    if (!qApp) {
        return -1;
    }
    const QString name = language ? QString::fromUtf16(language) : QString();
    // procA is taken as the port check and procB as the add function, in that order.
    vexa::TConfigurationImport window(
        vexa::ModuleLanguageFolder(reinterpret_cast<const void*>(&Module_ShowWindow)), name,
        reinterpret_cast<TVexaCheckPorts>(procA), reinterpret_cast<TVexaAddEthConnection>(procB));
    window.exec();
    return 0;
}
