// The import modules as the server uses them: each loaded with dlopen, Module_ShowWindow
// called with the language and recording callbacks, the window driven while it is shown
// modally, then closed and the module unloaded. What each callback received is checked.
#include "modules/frame/spreadsheet.h"
#include "server/plugins/vexa_plugin_abi.h"
#include "tests/support/cyrillic_walk.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <dlfcn.h>
#include <functional>
#include <string>
#include <vector>

namespace vexa {
namespace {

struct TAdded {
    int ServerPort;
    int ChannelPort;
    QString Note;
};
struct TInfo {
    QString Description;
    QString Note;
    std::int64_t IDD;
};

std::vector<std::pair<int, int>> Checked;
std::vector<TAdded> Added;
std::vector<TInfo> Infos;

QString Text16(const TVexaChar16* text) {
    return text ? QString::fromUtf16(text) : QString();
}

// The server's answers: equal ports 1, a server port out of range 2, else 0.
int32_t CheckPorts(int32_t serverPort, int32_t channelPort) {
    Checked.emplace_back(serverPort, channelPort);
    if (serverPort == channelPort) {
        return 1;
    }
    return serverPort < 1025 || serverPort > 65535 ? 2 : 0;
}

int32_t AddEthConnection(int32_t serverPort, int32_t channelPort, const TVexaChar16* note) {
    Added.push_back({serverPort, channelPort, Text16(note)});
    return 0;
}

int32_t SetConnectionInfo(const TVexaChar16* description, const TVexaChar16* note, int64_t idd) {
    Infos.push_back({Text16(description), Text16(note), idd});
    return idd == 0x1000000A || idd == 0x1000000B ? 0 : 255;
}

QString Fixture(const char* name) {
    return QStringLiteral(VEXA_SOURCE_DIR "/tests/data/spreadsheets/") + QLatin1String(name);
}

// What the test saw of the window before closing it.
struct TSeen {
    bool Shown = false;
    QString Caption;
    QStringList SheetEntries;
    std::vector<QStringList> Lines; // the grid's data lines
    QString Log;
};

// A text of the module's may point into the module's own constants, which go when it is
// unloaded: what the test keeps is copied.
QString Own(const QString& text) {
    return QString(text.constData(), text.size());
}

QStringList LineOf(const QTableWidget& grid, int row) {
    QStringList cells;
    for (int column = 0; column < grid.columnCount(); ++column) {
        const QTableWidgetItem* item = grid.item(row, column);
        cells << (item ? Own(item->text()) : QString());
    }
    return cells;
}

// Loads the module, shows its window in language and runs drive on it while it is up.
TSeen RunModule(const char* file, const char* language, TVexaProc procA, TVexaProc procB,
                const std::function<void(QDialog&)>& drive) {
    TSeen seen;
    void* module = ::dlopen((std::string(VEXA_MODULE_FOLDER "/") + file).c_str(), RTLD_NOW);
    if (!module) {
        qWarning("%s", ::dlerror());
        return seen;
    }
    const auto show = reinterpret_cast<TVexaModuleShowWindow>(::dlsym(module, "Module_ShowWindow"));
    if (show) {
        QTimer::singleShot(0, [&] {
            auto* window = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!window) {
                return;
            }
            seen.Shown = true;
            seen.Caption = Own(window->windowTitle());
            drive(*window);
            const auto* grid = window->findChild<QTableWidget*>(QStringLiteral("Grid"));
            for (int row = 1; grid && row < grid->rowCount(); ++row) {
                seen.Lines.push_back(LineOf(*grid, row));
            }
            seen.Log =
                Own(window->findChild<QPlainTextEdit*>(QStringLiteral("Log"))->toPlainText());
            window->accept();
        });
        const std::u16string name = QString::fromUtf8(language).toStdU16String();
        show(name.c_str(), procA, procB);
    }
    ::dlclose(module);
    return seen;
}

bool Invoke(QDialog& window, const char* method) {
    return QMetaObject::invokeMethod(&window, method, Qt::DirectConnection);
}

class TModuleImportTest : public QObject {
    Q_OBJECT

  private slots:
    // The modules carry their own copy of the reader's setting: the environment reaches it.
    void initTestCase() { ::setenv("VEXA_WORKBOOK_READER", VEXA_WORKBOOK_READER, 1); }
    void init() {
        Checked.clear();
        Added.clear();
        Infos.clear();
    }

    // Setloom: the rows with the port marker, split by the separator; the check's text per
    // answer; every line passed to the server whatever its check said.
    void ConfigurationImportReadsChecksAndAddsEveryLine() {
        const TSeen seen =
            RunModule("Setloom.so", "Русский", reinterpret_cast<TVexaProc>(&CheckPorts),
                      reinterpret_cast<TVexaProc>(&AddEthConnection), [](QDialog& window) {
                          bool loaded = false;
                          QMetaObject::invokeMethod(&window, "LoadWorkbook", Qt::DirectConnection,
                                                    Q_RETURN_ARG(bool, loaded),
                                                    Q_ARG(QString, Fixture("connections.xlsx")));
                          QVERIFY(loaded);
                          QVERIFY(Invoke(window, "ReadChosenSheet"));
                          QVERIFY(Invoke(window, "CheckLines"));
                          QVERIFY(Invoke(window, "AddLines"));
                      });
        QVERIFY(seen.Shown);
        QCOMPARE(seen.Caption, QStringLiteral("Проверка привязки приборов учета"));
        const std::vector<QStringList> expected = {
            {"1", "Ввод 1", "21001", "31001", "", "OK"},
            {"2", "Ввод 2", "21002", "21002", "", "Порты совпадают"},
            {"3", "Ввод 3", "900", "31003", "", "Порт сервера вне 1025..65535"},
            {"4", "Ввод 4", "21004", "", "", "OK"},
        };
        QCOMPARE(seen.Lines, expected);
        QCOMPARE(Checked, (std::vector<std::pair<int, int>>{
                              {21001, 31001}, {21002, 21002}, {900, 31003}, {21004, 0}}));
        QCOMPARE(Added.size(), std::size_t{4});
        QCOMPARE(Added[0].ServerPort, 21001);
        QCOMPARE(Added[0].ChannelPort, 31001);
        QCOMPARE(Added[0].Note, QStringLiteral("Ввод 1"));
        QCOMPARE(Added[3].ChannelPort, 0);
        QVERIFY(seen.Log.contains(QStringLiteral("Найдено проблем: 2")));
        QVERIFY(seen.Log.contains(QStringLiteral("Чтение листа \"Подключения\" ...")));
        QVERIFY(seen.Log.endsWith(QStringLiteral("Готово")));
        QVERIFY(seen.Log.contains(QStringLiteral("Строка 5 из 5 ...")));
        // The progress line is replaced, not added to.
        QVERIFY(!seen.Log.contains(QStringLiteral("Строка 0 из 5 ...")));
    }

    // The sheet list offers only the sheets whose names hold neither "_" nor "(", with their
    // data rows; a file that is no workbook says why, and the module stays usable.
    void ConfigurationImportListsSheetsAndSaysWhyAWorkbookFails() {
        QStringList entries;
        bool secondLoaded = false;
        const TSeen seen =
            RunModule("Setloom.so", "English", reinterpret_cast<TVexaProc>(&CheckPorts),
                      reinterpret_cast<TVexaProc>(&AddEthConnection), [&](QDialog& window) {
                          bool loaded = true;
                          QMetaObject::invokeMethod(&window, "LoadWorkbook", Qt::DirectConnection,
                                                    Q_RETURN_ARG(bool, loaded),
                                                    Q_ARG(QString, Fixture("make_workbooks.py")));
                          QVERIFY(!loaded);
                          QMetaObject::invokeMethod(&window, "LoadWorkbook", Qt::DirectConnection,
                                                    Q_RETURN_ARG(bool, secondLoaded),
                                                    Q_ARG(QString, Fixture("connections.xlsx")));
                          auto* sheets = window.findChild<QComboBox*>(QStringLiteral("Sheets"));
                          for (int i = 0; sheets && i < sheets->count(); ++i) {
                              entries << Own(sheets->itemText(i));
                          }
                      });
        QVERIFY(seen.Shown);
        QCOMPARE(seen.Caption, QStringLiteral("Meter connection check"));
        QVERIFY(secondLoaded);
        QCOMPARE(entries, QStringList{QStringLiteral("Подключения | 5 rows")});
        QVERIFY(Added.empty());
    }

    // A workbook openpyxl wrote (as pandas does) lists its sheet with its rows and reads
    // them; the log says why a sheet gives nothing and why no sheet is offered; every new
    // load clears the grid and what the module took from it, so a check after a failed load
    // checks nothing.
    void ModuleSaysWhyASheetGivesNothingAndClearsTheGridOnEveryLoad() {
        QStringList entries;
        std::vector<QStringList> linesRead;
        std::vector<QStringList> linesAfterFailure;
        QStringList logs;
        const TSeen seen =
            RunModule("Setloom.so", "Русский", reinterpret_cast<TVexaProc>(&CheckPorts),
                      reinterpret_cast<TVexaProc>(&AddEthConnection), [&](QDialog& window) {
                          auto* grid = window.findChild<QTableWidget*>(QStringLiteral("Grid"));
                          auto* log = window.findChild<QPlainTextEdit*>(QStringLiteral("Log"));
                          const auto load = [&](const char* file) {
                              bool loaded = false;
                              QMetaObject::invokeMethod(
                                  &window, "LoadWorkbook", Qt::DirectConnection,
                                  Q_RETURN_ARG(bool, loaded), Q_ARG(QString, Fixture(file)));
                              logs << Own(log->toPlainText());
                              return loaded;
                          };
                          QVERIFY(load("typed_openpyxl.xlsx"));
                          auto* sheets = window.findChild<QComboBox*>(QStringLiteral("Sheets"));
                          for (int i = 0; i < sheets->count(); ++i) {
                              entries << Own(sheets->itemText(i));
                          }
                          QVERIFY(load("connections.xlsx"));
                          QVERIFY(Invoke(window, "ReadChosenSheet"));
                          for (int row = 0; row < grid->rowCount(); ++row) {
                              linesRead.push_back(LineOf(*grid, row));
                          }
                          QVERIFY(!load("make_workbooks.py"));
                          for (int row = 0; row < grid->rowCount(); ++row) {
                              linesAfterFailure.push_back(LineOf(*grid, row));
                          }
                          QVERIFY(Invoke(window, "CheckLines"));
                          QVERIFY(load("beyond_columns.xlsx"));
                          QVERIFY(load("unoffered.xlsx"));
                      });
        QVERIFY(seen.Shown);
        QCOMPARE(entries, QStringList{QStringLiteral("Объекты | 2 строк")});
        QCOMPARE(linesRead.size(), std::size_t{5});
        QCOMPARE(linesRead[0].at(0), QStringLiteral("1")); // the column numbers
        QCOMPARE(linesAfterFailure,
                 (std::vector<QStringList>{QStringList(6, QString()), QStringList(6, QString())}));
        QVERIFY(Checked.empty());
        QCOMPARE(logs.size(), 5);
        QVERIFY(logs[2].contains(QStringLiteral("Это не книга .xlsx, .ods или .xls")));
        QVERIFY(logs[3].contains(QStringLiteral(
            "Лист \"Справа\" содержит ячейки, но не даёт ни одной строки: все они правее "
            "столбца P")));
        QVERIFY(!logs[3].contains(QStringLiteral("Слева")));
        QVERIFY(logs[4].contains(
            QStringLiteral("Нет листов для выбора: в названиях всех листов есть \"_\" или \"(\"")));
        for (const QString& text : logs) {
            QVERIFY(!text.contains(QStringLiteral("Messages")));
        }
    }

    // Memloom: marked rows are left out and not numbered; the texts are cut to the row's
    // fields; lower-case numbers are read; a number the server does not know shows "-".
    void NotesImportCutsTheTextsAndShowsWhatTheServerTook() {
        const TSeen seen =
            RunModule("Memloom.so", "Русский", reinterpret_cast<TVexaProc>(&SetConnectionInfo),
                      nullptr, [](QDialog& window) {
                          bool loaded = false;
                          QMetaObject::invokeMethod(&window, "LoadWorkbook", Qt::DirectConnection,
                                                    Q_RETURN_ARG(bool, loaded),
                                                    Q_ARG(QString, Fixture("notes.xlsx")));
                          QVERIFY(loaded);
                          QVERIFY(Invoke(window, "ReadChosenSheet"));
                          QVERIFY(Invoke(window, "AddLines"));
                      });
        QVERIFY(seen.Shown);
        QCOMPARE(seen.Caption, QStringLiteral("Загрузка описаний соединений"));
        QCOMPARE(seen.Lines.size(), std::size_t{3});
        QCOMPARE(seen.Lines[0].at(1), QStringLiteral("1000000a"));
        QCOMPARE(seen.Lines[0].at(5), QStringLiteral("OK"));
        QCOMPARE(seen.Lines[1].at(0), QStringLiteral("3"));
        QCOMPARE(seen.Lines[1].at(5), QStringLiteral("-"));
        QCOMPARE(seen.Lines[2].at(5), QStringLiteral("OK"));
        QCOMPARE(Infos.size(), std::size_t{3});
        QCOMPARE(Infos[0].IDD, std::int64_t{0x1000000A});
        QCOMPARE(Infos[0].Description, QStringLiteral("Описание длиной в 25"));
        QCOMPARE(Infos[0].Note, QString(100, QChar(u'П')));
        QCOMPARE(Infos[1].IDD, std::int64_t{0xFFFFFFFF});
        QCOMPARE(Infos[2].IDD, std::int64_t{0x1000000B});
        QCOMPARE(Infos[2].Note, QString());
    }

    // Memloom in English: the reason a workbook cannot be read is the module's own text.
    void NotesImportSaysWhyInEnglish() {
        const TSeen seen =
            RunModule("Memloom.so", "English", reinterpret_cast<TVexaProc>(&SetConnectionInfo),
                      nullptr, [](QDialog& window) {
                          bool loaded = true;
                          QMetaObject::invokeMethod(&window, "LoadWorkbook", Qt::DirectConnection,
                                                    Q_RETURN_ARG(bool, loaded),
                                                    Q_ARG(QString, Fixture("make_workbooks.py")));
                          QVERIFY(!loaded);
                      });
        QVERIFY(seen.Shown);
        QVERIFY(seen.Log.contains(QStringLiteral(
            "Workbooks .xlsx, .ods and .xls are read; the reason: Not a workbook (.xlsx, .ods "
            "or .xls)")));
        for (const QChar c : seen.Log) {
            QVERIFY2(c.script() != QChar::Script_Cyrillic, qPrintable(seen.Log));
        }
    }

    // A sheet that gives no line keeps the pending line numbered 1; adding passes it with
    // the number 0, which the server does not know.
    void NotesImportWithNothingTakenPassesThePendingLine() {
        const TSeen seen = RunModule(
            "Memloom.so", "Русский", reinterpret_cast<TVexaProc>(&SetConnectionInfo), nullptr,
            [](QDialog& window) {
                bool loaded = false;
                QMetaObject::invokeMethod(&window, "LoadWorkbook", Qt::DirectConnection,
                                          Q_RETURN_ARG(bool, loaded),
                                          Q_ARG(QString, Fixture("notes.xlsx")));
                QVERIFY(loaded);
                auto* sheets = window.findChild<QComboBox*>(QStringLiteral("Sheets"));
                QVERIFY(sheets);
                sheets->setCurrentIndex(sheets->findText(QStringLiteral("Снятые | 1 строк")));
                QCOMPARE(sheets->currentIndex(), 1);
                QVERIFY(Invoke(window, "ReadChosenSheet"));
                QVERIFY(Invoke(window, "AddLines"));
            });
        QVERIFY(seen.Shown);
        QCOMPARE(seen.Lines, (std::vector<QStringList>{{"1", "", "", "", "", "-"}}));
        QCOMPARE(Infos.size(), std::size_t{1});
        QCOMPARE(Infos[0].IDD, std::int64_t{0});
    }

    // In English both modules' windows show no Cyrillic letter in their captions, buttons,
    // lists, tips, log lines and the reasons their check gives, after a file that cannot be
    // read and after a workbook checked. The workbook's own words (its sheet and notes) are
    // data and stay as written.
    void EnglishWindowsShowNoCyrillicText() {
        const QStringList data = {QStringLiteral("Подключения"), QStringLiteral("Ввод")};
        const auto operatorsText = [&](QString text) {
            for (const QString& word : data) {
                text.remove(word);
            }
            return test_support::HasCyrillic(text);
        };
        for (const char* file : {"Setloom.so", "Memloom.so"}) {
            QStringList found;
            const TSeen seen = RunModule(
                file, "English", reinterpret_cast<TVexaProc>(&CheckPorts),
                reinterpret_cast<TVexaProc>(&AddEthConnection), [&](QDialog& window) {
                    for (const char* workbook : {"make_workbooks.py", "connections.xlsx"}) {
                        bool loaded = false;
                        QMetaObject::invokeMethod(&window, "LoadWorkbook", Qt::DirectConnection,
                                                  Q_RETURN_ARG(bool, loaded),
                                                  Q_ARG(QString, Fixture(workbook)));
                    }
                    Invoke(window, "ReadChosenSheet");
                    Invoke(window, "CheckLines");
                    test_support::TCyrillicWalk walk;
                    walk.Walk(window);
                    for (const QString& text : walk.Found()) {
                        if (operatorsText(text)) {
                            found << text;
                        }
                    }
                    const auto* grid = window.findChild<QTableWidget*>(QStringLiteral("Grid"));
                    for (int row = 1; grid && row < grid->rowCount(); ++row) {
                        const QStringList line = LineOf(*grid, row);
                        if (!line.isEmpty() && operatorsText(line.last())) {
                            found << QStringLiteral("reason: ") + line.last();
                        }
                    }
                    const auto* log = window.findChild<QPlainTextEdit*>(QStringLiteral("Log"));
                    for (const QString& logLine :
                         log ? log->toPlainText().split(QLatin1Char('\n')) : QStringList{}) {
                        if (operatorsText(logLine)) {
                            found << QStringLiteral("log: ") + logLine;
                        }
                    }
                });
            QVERIFY(seen.Shown);
            QVERIFY2(found.isEmpty(), qPrintable(QString::fromUtf8(file) + QLatin1Char('\n') +
                                                 found.join(QLatin1Char('\n'))));
        }
    }
};

} // namespace
} // namespace vexa

QTEST_MAIN(vexa::TModuleImportTest)
#include "module_import_test.moc"
