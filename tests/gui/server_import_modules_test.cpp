// The configuration import end to end: the server's own menu operation loads the module from
// its installation folder, the operator reads a sheet of 50 Ethernet connections, checks and
// adds them; the running fixed-port service then listens on all 50 ports. The same sheet
// imported again adds nothing twice.
#include "platform/paths.h"
#include "server/core/operator_view.h"
#include "server/core/settings.h"
#include "server/plugins/import_modules.h"
#include "server/services.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"
#include "tests/support/loopback.h"
#include "tests/support/proc_sockets.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

#include <QApplication>
#include <QDialog>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>
#include <xlsxwriter.h>

namespace vexa {
namespace {

using namespace std::chrono_literals;

// A workbook of one sheet: titles, then one connection per port written as the Russian
// module language file says ("порт N").
bool WriteConnections(const std::filesystem::path& file, const std::vector<int>& ports) {
    lxw_workbook* book = workbook_new(file.c_str());
    if (!book) {
        return false;
    }
    lxw_worksheet* sheet = workbook_add_worksheet(book, "Подключения");
    worksheet_write_string(sheet, 0, 0, "Наименование", nullptr);
    worksheet_write_string(sheet, 0, 1, "Порты", nullptr);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const auto row = static_cast<lxw_row_t>(i + 1);
        worksheet_write_string(sheet, row, 0, ("Ввод " + std::to_string(i + 1)).c_str(), nullptr);
        worksheet_write_string(sheet, row, 1, ("порт " + std::to_string(ports[i])).c_str(),
                               nullptr);
    }
    return workbook_close(book) == LXW_NO_ERROR;
}

// Runs the server's menu operation, with the operator's steps done on the module's window
// while it is up.
bool ImportThroughTheMenu(const std::filesystem::path& workbook) {
    bool driven = false;
    QTimer::singleShot(0, [&] {
        auto* window = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!window) {
            return;
        }
        bool loaded = false;
        QMetaObject::invokeMethod(window, "LoadWorkbook", Qt::DirectConnection,
                                  Q_RETURN_ARG(bool, loaded),
                                  Q_ARG(QString, QString::fromStdString(workbook.string())));
        driven = loaded && QMetaObject::invokeMethod(window, "ReadChosenSheet") &&
                 QMetaObject::invokeMethod(window, "CheckLines") &&
                 QMetaObject::invokeMethod(window, "AddLines");
        window->accept();
    });
    return ShowConfigurationImport("Русский") && driven;
}

class TImportModulesTest : public QObject {
    Q_OBJECT

  private slots:
    void FiftyConnectionsAreImportedOnceAndListenedOn() {
        test_support::TTempFolder temp{"vexa-import"};
        const std::filesystem::path home = temp.Path();
        std::filesystem::copy(std::filesystem::path(VEXA_SOURCE_DIR) / "resources/Language",
                              home / "Language", std::filesystem::copy_options::recursive);
        std::filesystem::create_directory_symlink(VEXA_MODULE_FOLDER, home / "Utilites");
        SetPaths(TPaths(home));
        ::setenv("VEXA_WORKBOOK_READER", VEXA_WORKBOOK_READER, 1);
        ResetTables();

        TSettings settings;
        settings.PortModem = test_support::FreeLoopbackPort();
        settings.PortClient = test_support::FreeLoopbackPort();
        settings.PortThru = 0;
        settings.ListenIP = "127.0.0.1";
        settings.StartMultiSock = true;
        settings.StartMultiPort = true;
        settings.LngFileName = home / "Language" / "Russian.lng";
        TServices services;
        QVERIFY(services.StartAll(settings));

        std::set<int> distinct;
        while (distinct.size() < 50) {
            const int port = test_support::FreeLoopbackPort();
            if (port > 1024 && port != settings.PortModem && port != settings.PortClient) {
                distinct.insert(port);
            }
        }
        const std::vector<int> ports(distinct.begin(), distinct.end());
        const std::filesystem::path workbook = home / "connections.xlsx";
        QVERIFY(WriteConnections(workbook, ports));

        QVERIFY(ImportThroughTheMenu(workbook));
        QCOMPARE(Count(), 50);
        for (const int port : ports) {
            QVERIFY2(
                test_support::WaitUntil([port] { return test_support::IsListening(port); }, 30s),
                std::to_string(port).c_str());
        }

        QVERIFY(ImportThroughTheMenu(workbook));
        QCOMPARE(Count(), 50);
        services.StopAll();
        ResetTables();
    }
};

} // namespace
} // namespace vexa

QTEST_MAIN(vexa::TImportModulesTest)
#include "server_import_modules_test.moc"
