// The connection dialog over the real tables: every refusal at its field with nothing
// written, the full table, a registered gateway edited, the grid's add, edit (double click)
// and delete commands, and a fixed-port connection added through the dialog that the
// running services open, relay and close again when it is deleted.
#include "common/gateway_number.h"
#include "grid/widgets/search_bar.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "server/core/operator_view.h"
#include "server/core/settings.h"
#include "server/fixedport/connection_model.h"
#include "server/services.h"
#include "server/tables/grid_copy.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"
#include "server/ui/connection_dialog.h"
#include "server/ui/gateway_grid.h"
#include "server/ui/gateway_grid_model.h"
#include "server/ui/hint_balloon.h"
#include "tests/support/fake_client.h"
#include "tests/support/loopback.h"
#include "tests/support/packet_builders.h"
#include "tests/support/peer_connection.h"
#include "tests/support/proc_sockets.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

#include <QAction>
#include <QGroupBox>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTest>
#include <filesystem>
#include <string>

namespace vexa {
namespace {

using namespace std::chrono_literals;

// A row as synchronisation leaves it, on its own grid line.
int AddRow(std::int64_t idd, std::int32_t ver, std::uint16_t port1 = 0, std::uint16_t port2 = 0) {
    // Rows are numbered from 1, so the new row is Count() + 1; on an empty table the first call
    // gives row 1, and Row is set to that same number.
    const int row = Count() + 1;
    SetCount(row);
    SetRowIDD(row, idd);
    RegTable[row].Ver = ver;
    RegTable[row].PortNum1 = port1;
    RegTable[row].PortNum2 = port2;
    RegTable[row].Row = static_cast<std::uint16_t>(row);
    return row;
}

// Uses the view's length instead of reading up to a zero byte, since a string_view need not end in
// one.
QString Text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The fields a new connection is typed into.
struct TTyped {
    bool Com = false;
    QString ServerPort;
    QString Channel1;
    QString Channel2 = QStringLiteral("0");
};

// Sets every field on each call, because OpenNew keeps what was typed before.
void Type(TConnectionDialog& dialog, const TTyped& typed) {
    (typed.Com ? dialog.ComChoice() : dialog.EthernetChoice())->setChecked(true);
    dialog.ServerPortField()->setText(typed.ServerPort);
    dialog.Channel1Field()->setText(typed.Channel1);
    dialog.Channel2Field()->setText(typed.Channel2);
}

// Works on the shared tables directly; every test starts and ends with them reset.
class TConnectionDialogTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        ResetTables();
        // TabChanged is cleared as well, so no earlier test's value carries into this one.
        TabChanged.store(false);
    }
    void cleanup() { ResetTables(); }

    // Each refusal is shown at its field; nothing is written, the dialog stays open, and
    // "Отменить" afterwards leaves the table as it was.
    void EveryRefusalPointsAtItsFieldAndWritesNothing() {
        AddRow(0x90021000, 91, 30000, 30001); // server port 21000, channels 30000 and 30001
        // Field is a pointer to the accessor of the line edit the hint must point at, so one loop
        // can check every case.
        struct TCase {
            const char* Name;
            TTyped Typed;
            TConnectionRefusal Refusal;
            QLineEdit* (TConnectionDialog::*Field)() const;
        };
        // The "another row" cases reuse ports of the row added above: 21000 as a server port,
        // 30000 and 30001 as channels.
        const TCase cases[] = {
            {"no server port",
             {false, "", "0"},
             TConnectionRefusal::ServerPortMissing,
             &TConnectionDialog::ServerPortField},
            {"server port equals channel #1",
             {false, "31000", "31000"},
             TConnectionRefusal::PortsEqual,
             &TConnectionDialog::ServerPortField},
            {"server port equals channel #2",
             {false, "31000", "0", "31000"},
             TConnectionRefusal::PortsEqual,
             &TConnectionDialog::ServerPortField},
            {"Ethernet port 1024",
             {false, "1024", "0"},
             TConnectionRefusal::PortRange,
             &TConnectionDialog::ServerPortField},
            {"COM port 300",
             {true, "300", "0"},
             TConnectionRefusal::ComPortRange,
             &TConnectionDialog::ServerPortField},
            {"server port of another row",
             {false, "21000", "0"},
             TConnectionRefusal::PortInUse,
             &TConnectionDialog::ServerPortField},
            {"server port a channel of another row",
             {false, "30000", "0"},
             TConnectionRefusal::PortInUse,
             &TConnectionDialog::ServerPortField},
            {"channel #1 out of range",
             {false, "22000", "80"},
             TConnectionRefusal::PortRange,
             &TConnectionDialog::Channel1Field},
            {"channel #1 the server port of another row",
             {false, "22000", "21000"},
             TConnectionRefusal::PortInUse,
             &TConnectionDialog::Channel1Field},
            {"channel #2 out of range",
             {false, "22000", "32000", "70000"},
             TConnectionRefusal::PortRange,
             &TConnectionDialog::Channel2Field},
            {"channel #2 a channel of another row",
             {false, "22000", "32000", "30000"},
             TConnectionRefusal::PortInUse,
             &TConnectionDialog::Channel2Field},
        };
        // One dialog is reused, so each case has to reopen it and retype every field.
        TConnectionDialog dialog;
        for (const TCase& c : cases) {
            dialog.OpenNew();
            Type(dialog, c.Typed);
            dialog.OkButton()->click();
            QVERIFY2(dialog.LastResult().has_value(), c.Name);
            QVERIFY2(dialog.LastResult()->Outcome == TApplyOutcome::Refused, c.Name);
            QVERIFY2(dialog.LastResult()->Check.Refusal == c.Refusal, c.Name);
            QVERIFY2(dialog.LastHint() == Text(RefusalText(c.Refusal)), c.Name);
            // The hint is checked against the very field that caused the refusal, not only against
            // its text.
            QVERIFY2(dialog.LastHintField() == (dialog.*c.Field)(), c.Name);
            QVERIFY2(dialog.HintWindow() && dialog.HintWindow()->isVisible(), c.Name);
            QVERIFY2(dialog.HintWindow()->text() == dialog.LastHint(), c.Name);
            QVERIFY2(dialog.isVisible(), c.Name);
            // After the refusal and again after cancelling, the table still holds only the one row
            // added above.
            QCOMPARE(Count(), 1);
            dialog.CancelButton()->click();
            QVERIFY2(!dialog.isVisible(), c.Name);
            QCOMPARE(Count(), 1);
        }
    }

    void NewConnectionsAreWrittenAsTheirTypeSays() {
        TConnectionDialog dialog;
        dialog.OpenNew();
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Создание подключения"));
        // A new connection starts with server port 20000, channel #1 30000, channel #2 0 and the
        // text "Описание".
        QCOMPARE(dialog.ServerPortField()->text(), QStringLiteral("20000"));
        QCOMPARE(dialog.Channel1Field()->text(), QStringLiteral("30000"));
        QCOMPARE(dialog.Channel2Field()->text(), QStringLiteral("0"));
        QCOMPARE(dialog.DescriptionField()->text(), QStringLiteral("Описание"));
        Type(dialog, {false, "20000", "30000"});
        dialog.TimeoutUsedChoice()->setChecked(true);
        dialog.DescriptionField()->setText(QStringLiteral("Подстанция"));
        dialog.OkButton()->click();
        QVERIFY(!dialog.isVisible());
        QCOMPARE(Count(), 1);
        // The test expects IDD 0x90020000 for an Ethernet connection on server port 20000, and Ver
        // 92 with the timeout chosen.
        QCOMPARE(std::int64_t{RegTable[1].IDD}, std::int64_t{0x90020000});
        QCOMPARE(std::int32_t{RegTable[1].Ver}, 92);
        QCOMPARE(RegTable[1].IMEI.Str(), std::string("Eth: 20000"));
        QCOMPARE(+RegTable[1].PortNum1, 30000);
        // Texts are stored in CP1251, so the UTF-8 text is converted before comparing.
        QCOMPARE(RegTable[1].Info1.Str(), Utf8ToCp1251("Подстанция"));

        // The next opening proposes the next free channel and keeps the typed texts.
        dialog.OpenNew();
        QCOMPARE(dialog.Channel1Field()->text(), QStringLiteral("30001"));
        QCOMPARE(dialog.DescriptionField()->text(), QStringLiteral("Подстанция"));
        Type(dialog, {true, "5", "30001"});
        dialog.OkButton()->click();
        QCOMPARE(Count(), 2);
        QCOMPARE(std::int64_t{RegTable[2].IDD}, std::int64_t{0x80000005});
        // No timeout was chosen in this opening, so this COM row gets Ver 81 instead of the 92
        // above.
        QCOMPARE(std::int32_t{RegTable[2].Ver}, 81); // each opening starts without the timeout
        QCOMPARE(RegTable[2].IMEI.Str(), std::string("COM: 5"));
    }

    // A full table takes no new connection: the operator is told and nothing changes.
    void AFullTableRefusesANewConnection() {
        // Filling every row up to MaxRowCount, each with its own number, makes the table full
        // without any ports set.
        SetCount(MaxRowCount);
        for (int r = 1; r <= MaxRowCount; ++r) {
            RegTable[r].Row = static_cast<std::uint16_t>(r);
        }
        TConnectionDialog dialog;
        dialog.OpenNew();
        Type(dialog, {false, "20000", "30000"});
        dialog.OkButton()->click();
        QVERIFY(dialog.LastResult()->Outcome == TApplyOutcome::TableFull);
        // The hint names the row limit.
        QVERIFY(dialog.LastHint().contains(QString::number(MaxRowCount)));
        QVERIFY(dialog.isVisible());
        QCOMPARE(Count(), MaxRowCount);
        dialog.CancelButton()->click();
    }

    // A registered gateway: no type, no timeout, no server port; only its channels and texts.
    void ARegisteredGatewayIsEditedInItsChannelsAndTextsOnly() {
        AddRow(0x11112222, 11);
        const std::int64_t idd = RegTable[1].IDD;
        TConnectionDialog dialog;
        // Row 7 does not exist, so the edit is refused and the dialog stays hidden.
        QVERIFY(!dialog.OpenForEdit(7));
        QVERIFY(!dialog.isVisible());
        QVERIFY(dialog.OpenForEdit(1));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Редактирование подключения #11112222"));
        QVERIFY(!dialog.TypeGroup()->isEnabled());
        QVERIFY(!dialog.EthernetChoice()->isChecked() && !dialog.ComChoice()->isChecked());
        QVERIFY(!dialog.TimeoutGroup()->isEnabled());
        QVERIFY(!dialog.ServerPortField()->isEnabled());
        // The server port of a registered gateway is shown empty and cannot be edited.
        QVERIFY(dialog.ServerPortField()->text().isEmpty());
        dialog.Channel1Field()->setText(QStringLiteral("40000"));
        dialog.Channel2Field()->setText(QStringLiteral("40001"));
        dialog.NoteField()->setText(QStringLiteral("Счётчик ввода"));
        dialog.OkButton()->click();
        QVERIFY(dialog.LastResult()->Outcome == TApplyOutcome::Applied);
        QCOMPARE(Count(), 1);
        QCOMPARE(std::int64_t{RegTable[1].IDD}, idd);
        // Editing keeps the row's IDD and Ver; only the channels and texts change.
        QCOMPARE(std::int32_t{RegTable[1].Ver}, 11);
        QCOMPARE(+RegTable[1].PortNum1, 40000);
        QCOMPARE(+RegTable[1].PortNum2, 40001);
        QCOMPARE(RegTable[1].Info2.Str(), Utf8ToCp1251("Счётчик ввода"));
    }

    // The grid's commands: add opens a new form, a double click edits the line, delete
    // removes the selected lines (not next to each other) and asks for a redraw.
    void TheGridsCommandsOpenTheDialogAndDeleteTheSelectedLines() {
        // Four rows, 0x90021001 to 0x90021004, in rows 1 to 4.
        for (std::int64_t idd = 0x90021001; idd <= 0x90021004; ++idd) {
            AddRow(idd, 91);
        }
        TGatewayGrid grid(std::filesystem::path(VEXA_SOURCE_DIR) / "resources/Images", TGridTexts{},
                          TSearchTexts{});
        // The grid shows the rows only after a snapshot of the tables is applied to it.
        grid.ApplyBatch(SnapshotGridRows());
        TConnectionDialog dialog;
        int redraws = 0;
        // The callback counts redraw requests, so the test can check that the deletion asks for
        // exactly one.
        ConnectConnectionCommands(grid, dialog, [&redraws] { ++redraws; });
        // A sized, exposed grid is needed so visualRect gives a real cell position for the clicks.
        grid.resize(900, 400);
        grid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&grid));

        grid.AddConnectionAction()->trigger();
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Создание подключения"));
        dialog.CancelButton()->click();

        QTableView* view = grid.View();
        // Model row 2 is the third line, 0x90021003, whose server port shows as 21003.
        const QModelIndex third = grid.Model()->index(2, 3);
        const QPoint at = view->visualRect(third).center();
        // A double click is a press, a release and the second press: the view acts on the
        // second press only when the first one landed on the same line.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Редактирование подключения #90021003"));
        QCOMPARE(dialog.ServerPortField()->text(), QStringLiteral("21003"));
        dialog.CancelButton()->click();

        view->clearSelection();
        view->selectionModel()->select(grid.Model()->index(1, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
        view->selectionModel()->select(grid.Model()->index(3, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
        grid.DeleteConnectionAction()->trigger();
        // The two remaining rows close up into rows 1 and 2 in their old order.
        QCOMPARE(Count(), 2);
        QCOMPARE(std::int64_t{RegTable[1].IDD}, std::int64_t{0x90021001});
        QCOMPARE(std::int64_t{RegTable[2].IDD}, std::int64_t{0x90021003});
        // Deleting two lines asks for one redraw, not one per line.
        QCOMPARE(redraws, 1);
    }

    // End to end: with fixed-port connections on, a connection added through the dialog is
    // listened on and relays a device to a bound client; deleting it closes its port.
    void AnAddedConnectionListensRelaysAndClosesWhenDeleted() {
        test_support::TTempFolder temp{"vexa-connection-dialog"};
        // The language files are copied into the temporary folder so the services find them under
        // the paths set next.
        std::filesystem::copy(std::filesystem::path(VEXA_SOURCE_DIR) / "resources" / "Language",
                              temp.Path() / "Language", std::filesystem::copy_options::recursive);
        SetPaths(TPaths(temp.Path()));
        TSettings settings;
        // Free loopback ports are picked each run so the test does not clash with other listeners.
        settings.PortModem = test_support::FreeLoopbackPort();
        settings.PortClient = test_support::FreeLoopbackPort();
        settings.PortThru = 0;
        settings.ListenIP = "127.0.0.1";
        settings.StartMultiSock = true;
        settings.StartMultiPort = true;
        settings.LngFileName = temp.Path() / "Language" / "Russian.lng";
        TServices services;
        // The services must start before the dialog adds the connection, so the new port is opened
        // by them.
        QVERIFY(services.StartAll(settings));

        const int port = test_support::FreeLoopbackPort();
        TConnectionDialog dialog;
        dialog.OpenNew();
        Type(dialog, {false, QString::number(port), "0"});
        dialog.OkButton()->click();
        QVERIFY(dialog.LastResult()->Outcome == TApplyOutcome::Applied);
        // Polls for up to 20 seconds, because listening begins after click() has returned, not
        // within it.
        QVERIFY(test_support::WaitUntil([&] { return test_support::IsListening(port); }, 20s));

        // The client binds by the number the Ethernet row for this port gets.
        const auto number = static_cast<std::uint32_t>(test_support::EthernetRowNumber(port));
        test_support::TPeerConnection device(port);
        QVERIFY(device.Valid());
        test_support::TFakeClient client =
            test_support::BindWhenRegistered(settings.PortClient, number);
        QVERIFY(client.Valid());
        const test_support::TBytes up = {0x01, 0xFD, '$', 0x0D};
        QVERIFY(device.Send(up));
        // The client must read exactly the bytes the device sent, within 5 seconds.
        QCOMPARE(client.Read(up.size(), 5s), up);

        TGatewayGrid grid(std::filesystem::path(VEXA_SOURCE_DIR) / "resources/Images", TGridTexts{},
                          TSearchTexts{});
        grid.ApplyBatch(SnapshotGridRows());
        // No redraw callback is needed in this test, so an empty one is passed.
        ConnectConnectionCommands(grid, dialog, {});
        grid.View()->selectRow(0);
        grid.DeleteConnectionAction()->trigger();
        QCOMPARE(Count(), 0);
        // Deleting the row closes the listening port, and the device sees its connection closed as
        // well.
        QVERIFY(test_support::WaitUntil([&] { return !test_support::IsListening(port); }, 20s));
        QVERIFY(device.ReadUntilClosed(10s).Closed);
        // Stops the services before the temporary folder and settings go out of scope.
        services.StopAll();
    }
};

} // namespace
} // namespace vexa

QTEST_MAIN(vexa::TConnectionDialogTest)
#include "server_connection_dialog_test.moc"
