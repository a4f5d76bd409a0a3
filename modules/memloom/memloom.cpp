// Memloom: the notes import. A sheet's rows give gateway numbers with a description and a
// note; the server stores them in the rows of those gateways.
#include "modules/frame/import_rows.h"
#include "modules/frame/import_window.h"
#include "server/plugins/vexa_plugin_abi.h"

#include <QApplication>

namespace vexa {
namespace {

// The row fields' lengths on the server's side.
constexpr int DescriptionLength = 20;
// Longer cells are cut to these lengths, counted in UTF-16 units, before they are sent.
constexpr int NoteLength = 100;

class TNotesImport final : public TImportWindow {
  public:
    TNotesImport(const std::filesystem::path& folder, const QString& language,
                 TVexaSetConnectionInfo setInfo)
        : TImportWindow({"Memloom", false}, folder, language), SetInfo(setInfo) {}

  protected:
    // Logs two messages: the fixed text, then the second text followed by the loader's reason.
    void ReportLoadFailure(const QString& reason) override {
        Log(Message(3));
        Log(Message(4) + QLatin1Char(' ') + reason);
    }

    // Copies the parsed lines into the table as text, one column per field in order, without
    // keeping them; AddAll reads the table's cells back.
    void FillLines(const TSheet& sheet) override {
        const std::vector<TNotesLine> lines = ReadNotesLines(sheet, Texts().Message(2));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            for (std::size_t column = 0; column < lines[i].size(); ++column) {
                SetCell(static_cast<int>(i), static_cast<int>(column),
                        QString::fromStdString(lines[i][column]));
            }
        }
    }

    void AddAll() override {
        const int lines = LineCount();
        // The counter runs over lines + 1. With 3 lines it shows 0 of 4, then 2, 3 and 4 of 4.
        const QString total = QString::number(lines + 1);
        Log(Message(20) + QStringLiteral("0") + Message(21) + total + QStringLiteral(" ..."));
        for (int line = 0; line < lines; ++line) {
            ReplaceLastLog(Message(20) + QString::number(line + 2) + Message(21) + total +
                           QStringLiteral(" ..."));
            // Columns 1, 3 and 4 hold the gateway number, the description and the note; the result
            // goes to column 5.
            const std::int64_t number = GatewayNumberOf(Cell(line, 1).toStdString());
            const QString description = Cell(line, 3).left(DescriptionLength);
            const QString note = Cell(line, 4).left(NoteLength);
            // Without the server's function every line gets 255 and so is marked "-"; only 0 marks
            // "OK".
            const int result =
                SetInfo ? SetInfo(reinterpret_cast<const TVexaChar16*>(description.utf16()),
                                  reinterpret_cast<const TVexaChar16*>(note.utf16()), number)
                        : 255;
            SetCell(line, 5, result == 0 ? QStringLiteral("OK") : QStringLiteral("-"));
            // Lets the window repaint and take input between server calls.
            QApplication::processEvents();
        }
        Log(Message(22));
    }

  private:
    TVexaSetConnectionInfo SetInfo;
};

} // namespace
} // namespace vexa

extern "C" __attribute__((visibility("default"))) int32_t
Module_ShowWindow(const TVexaChar16* language, TVexaProc procA, TVexaProc) {
    // With no QApplication in the host process the window cannot be built, so -1 is returned.
    if (!qApp) {
        return -1;
    }
    const QString name = language ? QString::fromUtf16(language) : QString();
    // The language folder is found from this function's own address, and procA is taken as the
    // server's set-info function.
    vexa::TNotesImport window(
        vexa::ModuleLanguageFolder(reinterpret_cast<const void*>(&Module_ShowWindow)), name,
        reinterpret_cast<TVexaSetConnectionInfo>(procA));
    window.exec();
    return 0;
}
