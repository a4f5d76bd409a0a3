// The server's gateway grid over the real tables: what each column shows for a small set
// of rows (pictures from the installed "Images"), updates arriving as one signal per
// display tick, rows leaving the grid, sorting that keeps Row equal to the line and is
// refused during a synchronisation, the search panel and the context menu.
#include "grid/cells/server_grid_cells.h"
#include "grid/widgets/search_bar.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "server/tables/compaction.h"
#include "server/tables/grid_copy.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"
#include "server/ui/gateway_grid.h"
#include "server/ui/gateway_grid_model.h"

#include <QAction>
#include <QCheckBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <arpa/inet.h>
#include <filesystem>
#include <functional>
#include <vector>

namespace vexa {
namespace {

std::filesystem::path Images() {
    return std::filesystem::path(VEXA_SOURCE_DIR) / "resources/Images";
}

TGridTexts DefaultTexts() {
    TGridTexts texts;
    for (int column = 0; column < GridColumnCount; ++column) {
        const std::string_view title = GridColumnTitle(column);
        texts.Headers[static_cast<std::size_t>(column)] =
            QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
    }
    return texts;
}

TSearchTexts SearchTexts() {
    TSearchTexts texts;
    texts.Result = [](int match, int count) {
        return QStringLiteral("(%1 of %2)").arg(match).arg(count);
    };
    return texts;
}

// Row r holding gateway idd on line r, as the synchronisation leaves a new row.
void PutRow(int r, std::int64_t idd) {
    SetRowIDD(r, idd);
    RegTable[r].Row = static_cast<std::uint16_t>(r);
    RegTable[r].PacketType = ResetPacketType;
    if (Count() < r) {
        SetCount(r);
    }
}

// A grid, the tables, and display ticks made as the server's life makes them.
struct TGridRig {
    TGridRig() : Grid(Images(), DefaultTexts(), SearchTexts()) {
        ResetTables();
        SyncBusy = false;
        Grid.Model()->SetSeparators(QStringLiteral("."), QStringLiteral(","));
    }
    ~TGridRig() {
        SyncBusy = false;
        ResetTables();
    }
    void Tick() {
        TabChanged = false;
        TGridBatch batch;
        std::vector<int> changed;
        {
            TTablesGuard guard;
            CompactRegTable(State, &changed);
            CollectGridRows(changed, batch);
        }
        Grid.ApplyBatch(std::move(batch));
    }
    QString Text(int line, int column) const {
        return Grid.Model()->index(line, column).data(Qt::DisplayRole).toString();
    }
    QString Picture(int line, int column) const {
        return Grid.Model()->index(line, column).data(TGatewayGridModel::PictureRole).toString();
    }
    QString SortText(int line, int column) const {
        return Grid.Model()->index(line, column).data(TGatewayGridModel::SortTextRole).toString();
    }
    // Numbers on lines 0.. and every row on its own line.
    std::vector<std::int64_t> Numbers() const {
        std::vector<std::int64_t> numbers;
        for (int line = 0; line < Grid.Model()->rowCount(); ++line) {
            const std::int64_t idd = Grid.Model()->RowOnLine(line).IDD; // a packed field
            numbers.push_back(idd);
        }
        return numbers;
    }
    bool RowsOnTheirLines() const {
        bool ok = Grid.Model()->rowCount() == Count();
        for (int r = 1; r <= Count(); ++r) {
            ok = ok && RegTable[r].Row == r &&
                 Grid.Model()->RowOnLine(r - 1).IDD == RegTable[r].IDD &&
                 Text(r - 1, GridRow) == QString::number(r);
        }
        return ok;
    }

    TGatewayGrid Grid;
    TCompactionState State;
};

struct TCellCase {
    const char* Name;
    std::function<void(TGateDesc&)> Set;
    int Column;
    QString Text;    // DisplayRole
    QString Picture; // PictureRole
};

} // namespace

class TServerGridTest : public QObject {
    Q_OBJECT

  private slots:
    void ColumnsShowTheirTextsAndPictures() {
        const TDateTime when = EncodeDateTime({2021, 3, 5, 12, 30, 7, 0});
        const std::vector<TCellCase> cases = {
            {"number", [](TGateDesc& row) { row.IDD = 0x1234ABCD; }, GridGate, "1234ABCD", ""},
            {"connected TCP", [](TGateDesc& row) { row.Use = 1, row.Ver = 21; }, GridLink, "",
             "power_on"},
            {"connected UDP", [](TGateDesc& row) { row.Use = 1, row.Ver = -21; }, GridLink, "",
             "power_on_udp"},
            {"offline", [](TGateDesc& row) { row.Ver = 3; }, GridLink, "", "power_off"},
            {"UDP type folded, 31 drawn as 21", [](TGateDesc& row) { row.Ver = -31; }, GridType,
             "31", "type21"},
            {"type without a picture", [](TGateDesc& row) { row.Ver = 55; }, GridType, "55", ""},
            {"Tele2", [](TGateDesc& row) { row.Oper.Assign("Tele2"); }, GridNetwork, "", "tele2"},
            {"TELE2 in capitals", [](TGateDesc& row) { row.Oper.Assign("TELE2"); }, GridNetwork, "",
             "tele2"},
            {"МОТИВ", [](TGateDesc& row) { row.Oper.Assign(Utf8ToCp1251("МОТИВ")); }, GridNetwork,
             "", "motiv"},
            {"unknown operator", [](TGateDesc& row) { row.Oper.Assign("Other"); }, GridNetwork, "",
             ""},
            {"type 17 at -76 dBm", [](TGateDesc& row) { row.Ver = 17, row.RSSI = 0xB4; }, GridLevel,
             "", "signal3"},
            {"type 13 quality 20", [](TGateDesc& row) { row.Ver = 13, row.RSSI = 20; }, GridLevel,
             "", "signal4"},
            {"type 3 at -113 dBm", [](TGateDesc& row) { row.Ver = 3, row.RSSI = 0x8F; }, GridLevel,
             "", "signal1"},
            {"type 3 at -114 dBm", [](TGateDesc& row) { row.Ver = 3, row.RSSI = 0x8E; }, GridLevel,
             "", "signal0"},
            {"type 14 quality 99", [](TGateDesc& row) { row.Ver = 14, row.RSSI = 99; }, GridLevel,
             "", "signal0"},
            {"connect date", [when](TGateDesc& row) { row.ConnectTime = when; }, GridConnect,
             "05.03.2021 12:30:07", ""},
            {"no connect date", [](TGateDesc& row) { row.ConnectTime = -3; }, GridConnect, "", ""},
            {"disconnect date", [when](TGateDesc& row) { row.DisconnectTime = when; },
             GridDisconnect, "05.03.2021 12:30:07", ""},
            {"D180 shows 180, not the date",
             [when](TGateDesc& row) { row.ID.Assign("D180"), row.DisconnectTime = when; },
             GridDisconnect, "180", ""},
            {"an offline mark loses its leading zeros",
             [](TGateDesc& row) { row.ID.Assign("D0042"); }, GridDisconnect, "42", ""},
            {"a connected mark stays as it is",
             [](TGateDesc& row) { row.ID.Assign("D0042"), row.Use = 1; }, GridDisconnect, "0042",
             ""},
            {"identification", [](TGateDesc& row) { row.IMEI.Assign("356938035643809"); },
             GridIdentification, "356938035643809", ""},
            {"session traffic while connected",
             [](TGateDesc& row) { row.Use = 1, row.TrafficIn = 1536, row.TrafficAllIn = 9; },
             GridTrafficIn, "1.500", ""},
            {"total traffic while offline, grouped",
             [](TGateDesc& row) { row.TrafficAllIn = 2000000000, row.TrafficIn = 1; },
             GridTrafficIn, "1,953,125.000", ""},
            {"outgoing rounds half up", [](TGateDesc& row) { row.Use = 1, row.TrafficOut = 1023; },
             GridTrafficOut, "0.999", ""},
            {"port 1 open", [](TGateDesc& row) { row.PortNum1 = 30000, row.PortUse1 = 1; },
             GridPort, "30000 :1", "bullet_green"},
            {"port 1 closed", [](TGateDesc& row) { row.PortNum1 = 30000; }, GridPort, "30000 :1",
             "bullet_red"},
            {"port 1 open, port 2 closed",
             [](TGateDesc& row) { row.PortNum1 = 30000, row.PortUse1 = 1, row.PortNum2 = 30001; },
             GridPort, "30000 :1\n30001: 2", "bullet_yellow"},
            {"only port 2, open", [](TGateDesc& row) { row.PortNum2 = 30001, row.PortUse2 = 1; },
             GridPort, "30001: 2", "bullet_green"},
            {"no ports", [](TGateDesc&) {}, GridPort, "", ""},
            {"client", [](TGateDesc& row) { row.ClientIP.Assign("10.1.2.3"); }, GridClientIP,
             "10.1.2.3", ""},
            {"client name", [](TGateDesc& row) { row.ClientName.Assign(Utf8ToCp1251("Опрос")); },
             GridClientName, "Опрос", ""},
            {"data", [](TGateDesc& row) { row.OnUnit = 5; }, GridData, "5", ""},
            {"no data", [](TGateDesc& row) { row.OnUnit = -5; }, GridData, "", ""},
            {"note", [](TGateDesc& row) { row.Info2.Assign(Utf8ToCp1251("Подстанция 7")); },
             GridNote, "Подстанция 7", ""},
            {"never filled", [](TGateDesc& row) { row.Use = 1; }, GridDirection, "", ""},
        };
        TGridRig rig;
        int r = 0;
        for (const TCellCase& c : cases) {
            ++r;
            PutRow(r, 0x100 + r);
            c.Set(RegTable[r]);
            if (RegTable[r].IDD == 0) {
                SetRowIDD(r, 0x100 + r);
            }
        }
        rig.Tick();
        QCOMPARE(rig.Grid.Model()->rowCount(), static_cast<int>(cases.size()));
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const TCellCase& c = cases[i];
            const int line = static_cast<int>(i);
            QVERIFY2(rig.Text(line, c.Column) == c.Text,
                     qPrintable(
                         QStringLiteral("%1: text \"%2\"").arg(c.Name, rig.Text(line, c.Column))));
            QVERIFY2(
                rig.Picture(line, c.Column) == c.Picture,
                qPrintable(
                    QStringLiteral("%1: picture \"%2\"").arg(c.Name, rig.Picture(line, c.Column))));
            // Every picture named is one the installation has.
            const QVariant icon = rig.Grid.Model()->index(line, c.Column).data(Qt::DecorationRole);
            QVERIFY2(c.Picture.isEmpty() != !icon.value<QIcon>().isNull(), c.Name);
        }
        // The hidden order of the picture columns, and lines numbered as they are.
        QCOMPARE(rig.SortText(1, GridLink), QStringLiteral("1"));
        QCOMPARE(rig.SortText(3, GridLink), QStringLiteral("2"));
        QCOMPARE(rig.SortText(6, GridNetwork), QStringLiteral("7"));
        QCOMPARE(rig.SortText(9, GridNetwork), QString());
        QCOMPARE(rig.SortText(10, GridLevel), QStringLiteral("180"));
        QCOMPARE(rig.Text(4, GridRow), QStringLiteral("5"));
        QCOMPARE(
            rig.Grid.Model()->index(27, GridPort).data(Qt::FontRole).value<QFont>().pointSize(),
            TGatewayGridModel::TwoPortsPointSize);
        QCOMPARE(
            rig.Grid.Model()->index(26, GridPort).data(Qt::FontRole).value<QFont>().pointSize(),
            TGatewayGridModel::FontPointSize);
    }

    // "МТС" is the first entry; the fifth, of the same name, is never what a row gets.
    void MtsIsAlwaysTheFirstOperator() {
        TGridRig rig;
        PutRow(1, 0x11);
        RegTable[1].Oper.Assign(Utf8ToCp1251("МТС"));
        rig.Tick();
        QCOMPARE(rig.Picture(0, GridNetwork), QStringLiteral("mts"));
        QCOMPARE(rig.SortText(0, GridNetwork), QStringLiteral("1"));
    }

    // The address comes from the gateway slot the row names while the slot holds that very
    // gateway; an offline row shows the last address of its own gateway, on whatever line a
    // sort or a deletion puts it, and never that of the row its line showed before. The
    // signal picture stays when the level reads 0, for the same gateway only.
    void AddressAndLevelKeepTheirLastValueForTheirOwnGateway() {
        TGridRig rig;
        PutRow(1, 0x21);
        PutRow(2, 0x22);
        PutRow(3, 0x23);
        SocketsIn[7].Use = true;
        SocketsIn[7].IDD = 0x21;
        NoteInIDD(7, 0x21);
        SocketsIn[7].Addr.sin_addr.s_addr = htonl(0xC0A80114); // 192.168.1.20
        RegTable[1].PacketType = 7u << 16;
        RegTable[1].Ver = 17;
        RegTable[1].RSSI = 0xB4;
        rig.Tick();
        QCOMPARE(rig.Text(0, GridGateIP), QStringLiteral("192.168.1.20"));
        QCOMPARE(rig.Picture(0, GridLevel), QStringLiteral("signal3"));

        // Offline: the slot is freed and taken by another gateway.
        RegTable[1].PacketType = ResetPacketType;
        RegTable[1].RSSI = 0;
        RegTable[1].Change = 1;
        SocketsIn[7].IDD = 0x99;
        NoteInIDD(7, 0x99);
        SocketsIn[7].Addr.sin_addr.s_addr = htonl(0x0A000001);
        rig.Tick();
        QCOMPARE(rig.Text(0, GridGateIP), QStringLiteral("192.168.1.20"));
        QCOMPARE(rig.Picture(0, GridLevel), QStringLiteral("signal3"));

        // A row that names the slot another gateway holds now (a file of an earlier run)
        // shows no address, as does a slot number past the table (a damaged file).
        RegTable[2].PacketType = 7u << 16;
        RegTable[2].Change = 1;
        RegTable[3].PacketType = 0xFFF0u << 16;
        RegTable[3].Change = 1;
        rig.Tick();
        QCOMPARE(rig.Text(1, GridGateIP), QString());
        QCOMPARE(rig.Text(2, GridGateIP), QString());

        // A sort draws every line again: the offline row keeps its address on its new line.
        QCOMPARE(rig.Grid.SortByColumn(GridGate), TSortResult::Sorted);
        QCOMPARE(rig.Grid.SortByColumn(GridGate), TSortResult::Sorted); // now descending
        QCOMPARE(rig.Numbers(), (std::vector<std::int64_t>{0x23, 0x22, 0x21}));
        QCOMPARE(rig.Text(2, GridGateIP), QStringLiteral("192.168.1.20"));
        QCOMPARE(rig.Text(0, GridGateIP), QString());
        QCOMPARE(rig.Picture(0, GridLevel), QString());
        // Sorting by the address orders by what the lines show.
        QCOMPARE(rig.Grid.SortByColumn(GridGateIP), TSortResult::Sorted);
        QCOMPARE(rig.Numbers().back(), 0x21);

        // A deletion moves the rows behind up: none takes the address or level of the
        // line it lands on.
        QCOMPARE(rig.Grid.SortByColumn(GridGate), TSortResult::Sorted);
        QCOMPARE(rig.Numbers(), (std::vector<std::int64_t>{0x21, 0x22, 0x23}));
        RegTable[1].ID.Assign("D000");
        RegTable[1].Change = 1;
        rig.Tick();
        QCOMPARE(rig.Numbers(), (std::vector<std::int64_t>{0x22, 0x23}));
        QCOMPARE(rig.Text(0, GridGateIP), QString());
        QCOMPARE(rig.Picture(0, GridLevel), QString());
    }

    // The sort mark is drawn above the caption: the caption of a narrow column is drawn
    // the same with the mark as without it, and the mark is there.
    void TheSortMarkTakesNoLettersOfItsCaption() {
        TGridRig rig;
        PutRow(1, 0x11);
        PutRow(2, 0x12);
        rig.Tick();
        rig.Grid.resize(900, 300);
        rig.Grid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&rig.Grid));
        QHeaderView* header = rig.Grid.View()->horizontalHeader();
        const auto section = [&] {
            return header->viewport()
                ->grab(QRect(header->sectionViewportPosition(GridGate), 0,
                             header->sectionSize(GridGate), header->height()))
                .toImage();
        };
        const QImage unsorted = section();
        QCOMPARE(rig.Grid.SortByColumn(GridGate), TSortResult::Sorted);
        const QImage sorted = section();
        QCOMPARE(sorted.size(), unsorted.size());
        const int strip = TGatewayGrid::SortMarkRoom;
        QVERIFY(unsorted.height() > 2 * strip);
        QCOMPARE(sorted.copy(0, strip + 1, sorted.width(), sorted.height() - strip - 1),
                 unsorted.copy(0, strip + 1, unsorted.width(), unsorted.height() - strip - 1));
        QVERIFY(sorted.copy(0, 0, sorted.width(), strip + 1) !=
                unsorted.copy(0, 0, unsorted.width(), strip + 1));
    }

    // However many rows a tick changed, the view hears of them once; rows no tick
    // changed are not reported.
    void OneTickIsOneSignal() {
        TGridRig rig;
        for (int r = 1; r <= 500; ++r) {
            PutRow(r, 0x1000 + r);
        }
        rig.Tick();
        QSignalSpy changed(rig.Grid.Model(), &QAbstractItemModel::dataChanged);
        for (int r : {3, 77, 250, 499}) {
            RegTable[r].TrafficAllIn = 4096;
            RegTable[r].Change = 1;
        }
        rig.Tick();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).value<QModelIndex>().row(), 2);
        QCOMPARE(changed.at(0).at(1).value<QModelIndex>().row(), 498);
        QCOMPARE(rig.Text(76, GridTrafficIn), QStringLiteral("4.000"));
        QCOMPARE(rig.Text(75, GridTrafficIn), QStringLiteral("0.000"));
        rig.Tick();
        QCOMPARE(changed.count(), 1);
    }

    void RemovedRowsLeaveTheGrid() {
        TGridRig rig;
        for (int r = 1; r <= 5; ++r) {
            PutRow(r, 0x50 + r);
        }
        rig.Tick();
        QCOMPARE(rig.Grid.Model()->rowCount(), 5);
        // An offline row marked "D000" goes, and so does a row whose number was cleared.
        RegTable[2].ID.Assign("D000");
        SetRowIDD(4, 0);
        rig.Tick();
        QCOMPARE(rig.Numbers(), (std::vector<std::int64_t>{0x51, 0x53, 0x55}));
        QVERIFY(rig.RowsOnTheirLines());
        // The last row going leaves no empty line behind.
        SetRowIDD(3, 0);
        rig.Tick();
        QCOMPARE(rig.Numbers(), (std::vector<std::int64_t>{0x51, 0x53}));
        QVERIFY(rig.RowsOnTheirLines());
    }

    void SortingKeepsRowEqualToTheLineAndIsRefusedDuringASynchronisation() {
        TGridRig rig;
        const std::vector<std::int64_t> numbers = {0x30, 0x10, 0x50, 0x20, 0x40};
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            PutRow(static_cast<int>(i) + 1, numbers[i]);
            RegTable[i + 1].Info1.Assign("row " + std::to_string(numbers[i]));
        }
        rig.Tick();
        QCOMPARE(rig.Grid.SortByColumn(GridGate), TSortResult::Sorted);
        QCOMPARE(rig.Numbers(), (std::vector<std::int64_t>{0x10, 0x20, 0x30, 0x40, 0x50}));
        QVERIFY(rig.RowsOnTheirLines());
        QCOMPARE(rig.Text(0, GridDescription), QStringLiteral("row 16"));
        // The same header again: the other way round.
        QCOMPARE(rig.Grid.SortByColumn(GridGate), TSortResult::Sorted);
        QCOMPARE(rig.Numbers(), (std::vector<std::int64_t>{0x50, 0x40, 0x30, 0x20, 0x10}));
        QVERIFY(rig.RowsOnTheirLines());
        // The tick after a sort changes nothing in the order.
        rig.Tick();
        QCOMPARE(rig.Numbers(), (std::vector<std::int64_t>{0x50, 0x40, 0x30, 0x20, 0x10}));

        QSignalSpy refused(&rig.Grid, &TGatewayGrid::SortRefused);
        SyncBusy = true;
        QCOMPARE(rig.Grid.SortByColumn(GridDescription), TSortResult::SyncRunning);
        QCOMPARE(refused.count(), 1);
        QCOMPARE(rig.Numbers(), (std::vector<std::int64_t>{0x50, 0x40, 0x30, 0x20, 0x10}));
        QCOMPARE(Val(RegTable[1].IDD), 0x50);
        SyncBusy = false;
        QCOMPARE(rig.Grid.SortByColumn(GridDescription), TSortResult::Sorted);
        // "row 16" < "row 32" < "row 48" < "row 64" < "row 80", bytewise.
        QCOMPARE(rig.Numbers(), (std::vector<std::int64_t>{0x10, 0x20, 0x30, 0x40, 0x50}));
        QVERIFY(rig.RowsOnTheirLines());
    }

    void SearchMovesTheCurrentLineAndCountsMatches() {
        TGridRig rig;
        for (int r = 1; r <= 6; ++r) {
            PutRow(r, 0x70 + r);
        }
        RegTable[2].Info1.Assign("Substation A");
        RegTable[5].Info2.Assign("near substation b");
        rig.Tick();
        TSearchBar& search = *rig.Grid.Search();
        search.TextField()->setText(QStringLiteral("substation"));
        QVERIFY(search.Find(true));
        QCOMPARE(rig.Grid.View()->currentIndex().row(), 1);
        QCOMPARE(search.ResultLabel()->text(), QStringLiteral("(1 of 2)"));
        QVERIFY(search.Find(true));
        QCOMPARE(rig.Grid.View()->currentIndex().row(), 4);
        QCOMPARE(search.ResultLabel()->text(), QStringLiteral("(2 of 2)"));
        // Round once: back to the first.
        QVERIFY(search.Find(true));
        QCOMPARE(rig.Grid.View()->currentIndex().row(), 1);
        QVERIFY(search.Find(false));
        QCOMPARE(rig.Grid.View()->currentIndex().row(), 4);
        // Whole lines are selected.
        QVERIFY(rig.Grid.View()->selectionModel()->isRowSelected(4, {}));
        search.CaseBox()->setChecked(true);
        QCOMPARE(search.SelectAll(), 1);
        search.CaseBox()->setChecked(false);
        search.TextField()->setText(QStringLiteral("no such text"));
        QVERIFY(!search.Find(true));
        QCOMPARE(search.ResultLabel()->text(), QStringLiteral("(0 of 0)"));
    }

    // The context menu comes with the first tick, with the connection items and the search
    // panel's switch.
    void ContextMenuComesWithTheFirstTick() {
        TGridRig rig;
        QVERIFY(rig.Grid.ContextMenu() == nullptr);
        PutRow(1, 0x91);
        rig.Tick();
        QMenu* menu = rig.Grid.ContextMenu();
        QVERIFY(menu != nullptr);
        QCOMPARE(rig.Grid.View()->contextMenuPolicy(), Qt::CustomContextMenu);
        QList<QAction*> actions = menu->actions();
        actions.removeIf([](const QAction* a) { return a->isSeparator(); });
        // In the order of the menu; the terminal item is there but hidden until the settings
        // offer it.
        const QList<QAction*> expected = {
            rig.Grid.TerminalAction(),         rig.Grid.ChartAction(),
            rig.Grid.AddConnectionAction(),    rig.Grid.EditConnectionAction(),
            rig.Grid.DeleteConnectionAction(), rig.Grid.SearchToggle()};
        QCOMPARE(actions, expected);
        QVERIFY(!rig.Grid.TerminalAction()->isVisible());
        QCOMPARE(rig.Grid.ChartAction()->text(), QStringLiteral("График выхода на связь"));
        rig.Grid.SearchToggle()->trigger();
        QVERIFY(rig.Grid.Search()->isHidden());
    }

  private:
    template <typename T>
    static T Val(T value) {
        return value;
    }
};

} // namespace vexa

QTEST_MAIN(vexa::TServerGridTest)
#include "server_grid_test.moc"
