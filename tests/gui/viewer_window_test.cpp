// The viewer's window against a loopback stand-in of the server's log sender: rows arrive,
// the refresh shows them with the caption progress and both status bars; the settings
// dialog refuses ports outside 1..65535 and a stored port is written and used at once; the
// search bar finds and selects cells.
#include "common/access_key.h"
#include "common/gate_desc.h"
#include "common/version.h"
#include "grid/widgets/search_bar.h"
#include "platform/codepage.h"
#include "tests/support/cyrillic_walk.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_folder.h"
#include "tests/support/viewer_frames.h"
#include "viewer/exchange/exchange_lock.h"
#include "viewer/exchange/viewer_settings.h"
#include "viewer/grid/gate_model.h"
#include "viewer/window/about_box.h"
#include "viewer/window/main_window.h"
#include "viewer/window/settings_dialog.h"
#include "viewer/window/viewer_texts.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QTest>
#include <fstream>
#include <sstream>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

TGateDesc Row(std::int64_t idd, std::uint8_t use, std::string_view operUtf8) {
    TGateDesc row = viewer_test::RowOf(idd, use);
    row.Ver = 13;
    row.Oper.Assign(Utf8ToCp1251(operUtf8));
    return row;
}

// Waits, processing events, until the window's refresh has something to show.
bool RefreshUntil(TViewerWindow& window, const std::function<bool()>& done) {
    return test_support::WaitUntil(
        [&] {
            // What the exchange thread posts reaches the window through the event loop only.
            QCoreApplication::processEvents();
            window.RefreshTick();
            return done();
        },
        10s, 50ms);
}

} // namespace

class TViewerWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void SettingsDialogRefusesPortsOutsideTheRange() {
        struct TCase {
            const char* Typed;
            bool Accepted;
        };
        const TCase cases[] = {{"0", false},    {"70000", false}, {"", false},
                               {"15000", true}, {"65535", true},  {"1", true}};
        for (const TCase& c : cases) {
            TSettingsDialog dialog(10000);
            QString shown;
            dialog.ShowError = [&](const QString& title, const QString& text) {
                shown = title + "|" + text;
            };
            dialog.PortField()->setText(QString::fromUtf8(c.Typed));
            dialog.accept();
            QCOMPARE(dialog.result() == QDialog::Accepted, c.Accepted);
            if (c.Accepted) {
                QCOMPARE(QString::number(dialog.Port()), QString::fromUtf8(c.Typed));
                QVERIFY(shown.isEmpty());
            } else {
                QCOMPARE(shown, QString::fromUtf8("Ошибка...|Не корректно указан номер "
                                                  "порта подключения к Vexa-серверу"));
            }
        }
        // The field takes digits only, at most five.
        TSettingsDialog dialog(10000);
        QCOMPARE(dialog.PortField()->text(), QStringLiteral("10000"));
        dialog.PortField()->clear();
        QTest::keyClicks(dialog.PortField(), "12a34567");
        QCOMPARE(dialog.PortField()->text(), QStringLiteral("12345"));
    }

    void RowsArriveWithCaptionProgressAndCounters() {
        TLoopbackListener server = ListenLoopback();
        QVERIFY(server.Fd.Valid());
        const test_support::TTempFolder folder("vexa-viewer");
        TViewerWindow window(server.Port, folder.Path().string(), std::string(HistoricAccessKey));
        TUniqueFd connection = AcceptWithDeadline(server.Fd.Get(), 10s);
        QVERIFY(connection.Valid());
        QCOMPARE(window.windowTitle(), QStringLiteral("Vexa Viewer"));
        QCOMPARE(window.TotalPanels()[0]->text(), QStringLiteral("Всего:"));

        // Three of the server's four rows: one online Beeline, one offline, one Velcom in
        // small letters.
        viewer_test::TBytes frames;
        viewer_test::Append(frames, viewer_test::RowFrame(4, 1, Row(0x11111111, 1, "Билайн")));
        viewer_test::Append(frames, viewer_test::RowFrame(4, 2, Row(0x22222222, 0, "Билайн")));
        viewer_test::Append(frames, viewer_test::RowFrame(4, 3, Row(0x33333333, 1, "velcom")));
        QVERIFY(SendAll(connection.Get(), frames));
        QVERIFY(RefreshUntil(window, [&] { return window.Model()->rowCount() == 3; }));
        QVERIFY(RefreshUntil(window, [&] { return window.windowTitle().endsWith("75%"); }));
        QCOMPARE(window.windowTitle(), QStringLiteral("Vexa Viewer - загружено шлюзов: 75%"));
        QCOMPARE(window.TotalPanels()[0]->text(), QStringLiteral("Всего: 3"));
        QCOMPARE(window.OnlinePanels()[0]->text(), QStringLiteral("Online: 2"));
        QCOMPARE(window.TotalPanels()[1]->text(), QStringLiteral("Билайн: 2"));
        QCOMPARE(window.OnlinePanels()[1]->text(), QStringLiteral("Билайн: 1"));
        QCOMPARE(window.TotalPanels()[6]->text(), QStringLiteral("Velcom: 1"));
        const QModelIndex number = window.Model()->index(1, 1);
        QCOMPARE(number.data().toString(), QStringLiteral("22222222"));

        // The search bar finds a number and selects every cell that holds a text.
        window.SearchAction()->setChecked(true);
        QVERIFY(window.SearchBar()->isVisibleTo(&window));
        window.SearchBar()->TextField()->setText(QStringLiteral("33333333"));
        QVERIFY(window.SearchBar()->Find(true));
        QCOMPARE(window.Grid()->currentIndex().row(), 2);
        QCOMPARE(window.Grid()->currentIndex().column(), 1);
        window.SearchBar()->TextField()->setText(QStringLiteral("1111"));
        QCOMPARE(window.SearchBar()->SelectAll(), 1);
        window.SearchBar()->TextField()->setText(QStringLiteral("no such text"));
        QVERIFY(!window.SearchBar()->Find(false));
    }

    // The window watches the server its settings name, also on another machine, and a new
    // port from the settings dialog keeps that server's address.
    void TheServerAddressOfTheSettingsIsTheOneWatched() {
        const test_support::TTempFolder folder("vexa-viewer");
        std::ofstream(folder / "VexaViewer.ini")
            << "[VexaViewer]\nServerAddress=192.0.2.17\nPortNumber=12000\n";
        const std::vector<std::string_view> none;
        TViewerWindow window(StartupSettings(none, folder.Path()), folder.Path());
        QVERIFY(window.ServerEntry() != nullptr);
        QCOMPARE(window.ServerEntry()->IP(), std::string("192.0.2.17"));
        QCOMPARE(window.ServerEntry()->Port(), 12000);
        window.ApplyPort(12001);
        QCOMPARE(window.ServerEntry()->IP(), std::string("192.0.2.17"));
        QCOMPARE(window.ServerEntry()->Port(), 12001);
        QCOMPARE(LoadSettingsFromFile(folder / "VexaViewer.ini").ServerAddress,
                 std::string("192.0.2.17"));
    }

    void AStoredPortIsWrittenAndUsedAtOnce() {
        TLoopbackListener first = ListenLoopback();
        TLoopbackListener second = ListenLoopback();
        QVERIFY(first.Fd.Valid() && second.Fd.Valid());
        const test_support::TTempFolder folder("vexa-viewer");
        TViewerWindow window(first.Port, folder.Path().string(), std::string(HistoricAccessKey));
        QVERIFY(AcceptWithDeadline(first.Fd.Get(), 10s).Valid());
        window.ApplyPort(second.Port);
        QCOMPARE(static_cast<int>(window.PortNumber()), static_cast<int>(second.Port));
        QVERIFY(AcceptWithDeadline(second.Fd.Get(), 10s).Valid());
        const auto stored = LoadSettingsFromFile(ViewerSettingsPath(folder.Path().string()));
        QCOMPARE(static_cast<int>(stored.PortNumber), static_cast<int>(second.Port));
    }

    // Beside a server whose settings name English, the viewer speaks English: menus, column
    // titles, both status bars, the caption while loading, the settings dialog and its
    // refusal, the search bar and Qt's own texts. Without settings it stays Russian.
    void TheViewerSpeaksTheServersLanguage() {
        TLoopbackListener server = ListenLoopback();
        QVERIFY(server.Fd.Valid());
        const test_support::TTempFolder folder("vexa-viewer");
        const std::filesystem::path home = folder.Path().string();
        std::filesystem::copy(std::filesystem::path(VEXA_SOURCE_DIR) / "resources" / "Language",
                              home / "Language");
        std::ofstream(home / "confign.ini") << "[main]\nLng=English\n";
        TViewerWindow window(server.Port, home, std::string(HistoricAccessKey));
        TUniqueFd connection = AcceptWithDeadline(server.Fd.Get(), 10s);
        QVERIFY(connection.Valid());
        viewer_test::TBytes frames;
        viewer_test::Append(frames, viewer_test::RowFrame(2, 1, Row(0x11111111, 1, "Билайн")));
        QVERIFY(SendAll(connection.Get(), frames));
        QVERIFY(RefreshUntil(window, [&] { return window.windowTitle().endsWith("50%"); }));
        QCOMPARE(window.windowTitle(), QStringLiteral("Vexa Viewer - gateways loaded: 50%"));
        QCOMPARE(window.TotalPanels()[1]->text(), QStringLiteral("Beeline: 1"));
        window.SearchAction()->setChecked(true);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        test_support::TCyrillicWalk walk;
        walk.Walk(window);
        // The settings dialog and its refusal.
        TSettingsDialog dialog(10000, &window, ViewerTexts(home));
        QString refusal;
        dialog.ShowError = [&](const QString& title, const QString& text) {
            refusal = title + "|" + text;
        };
        dialog.PortField()->setText(QStringLiteral("0"));
        dialog.accept();
        walk.Walk(dialog);
        QVERIFY2(!test_support::HasCyrillic(refusal), qPrintable(refusal));
        // The cells show the server's data as it is (an operator's name in Russian stays).
        QVERIFY2(walk.Found().isEmpty(), qPrintable(walk.Found().join(QLatin1Char('\n'))));

        // The same folder with the server set to Russian: the built-in texts.
        std::ofstream(home / "confign.ini") << "[main]\nLng=Русский\n";
        QCOMPARE(ViewerTexts(home).File, QStringLiteral("Файл"));
        std::filesystem::remove(home / "confign.ini");
        QCOMPARE(ViewerTexts(home).Headers[1], QStringLiteral("Шлюз №"));
    }

    void AboutBoxComesFromTheOptionalLibrary() {
        const test_support::TTempFolder folder("vexa-viewer");
        const test_support::TTempFolder empty("vexa-viewer-empty");
        const std::filesystem::path home = folder.Path().string();
        std::filesystem::copy_file(VEXA_TEST_ABOUT_LIBRARY, home / AboutLibraryName);
        const std::filesystem::path log = home / "calls.log";
        qputenv("VEXA_TEST_PLUGIN_LOG", QByteArray::fromStdString(log.string()));
        QWidget window;
        window.setGeometry(100, 120, 640, 480);
        QVERIFY(!ShowAbout(window, empty.Path().string())); // no library: nothing
        QVERIFY(ShowAbout(window, home));
        qunsetenv("VEXA_TEST_PLUGIN_LOG");
        std::ifstream file(log);
        std::stringstream text;
        text << file.rdbuf();
        QVERIFY2(text.str().starts_with("ShowAboutDialog ") &&
                     text.str().find(" 640 ") != std::string::npos &&
                     text.str().find(std::string("Vexa Viewer|") + VexaVersion + "|") !=
                         std::string::npos,
                 text.str().c_str());
    }
};

} // namespace vexa

QTEST_MAIN(vexa::TViewerWindowTest)
#include "viewer_window_test.moc"
