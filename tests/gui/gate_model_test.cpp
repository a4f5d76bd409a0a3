// The viewer's grid model: what a view gets from it (texts, pictures, alignment, font,
// header) and which signals a refresh of the rows sends: only the rows that changed, one
// signal per run, inserts and removals at the end, never a reset.
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "tests/support/viewer_frames.h"
#include "viewer/grid/gate_model.h"
#include "viewer/grid/grid_cells.h"

#include <QAbstractItemModelTester>
#include <QFile>
#include <QFont>
#include <QIcon>
#include <QSignalSpy>
#include <QTest>
#include <vector>

namespace vexa {
namespace {

TGateDesc RowOf(std::int64_t idd, std::uint8_t use = 1, std::int32_t ver = 13,
                std::string_view operUtf8 = "Билайн", std::uint8_t rssi = 15) {
    return viewer_test::GridRowOf(idd, use, ver, operUtf8, rssi);
}

std::vector<TGateDesc> RowsOf(int n) {
    std::vector<TGateDesc> rows;
    rows.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        rows.push_back(RowOf(0x10000000 + i, static_cast<std::uint8_t>(i % 2)));
    }
    return rows;
}

// The rows of one dataChanged signal, first and last.
QPair<int, int> ChangedRows(const QList<QVariant>& signal) {
    const auto topLeft = signal.at(0).value<QModelIndex>();
    const auto bottomRight = signal.at(1).value<QModelIndex>();
    return {topLeft.row(), bottomRight.row()};
}

// Every signal a model can send about its rows, recorded from construction on.
struct TModelSignals {
    explicit TModelSignals(TGateModel& model)
        : Changed(&model, &QAbstractItemModel::dataChanged),
          Inserted(&model, &QAbstractItemModel::rowsInserted),
          Removed(&model, &QAbstractItemModel::rowsRemoved),
          Reset(&model, &QAbstractItemModel::modelReset),
          Layout(&model, &QAbstractItemModel::layoutChanged) {}

    QSignalSpy Changed;
    QSignalSpy Inserted;
    QSignalSpy Removed;
    QSignalSpy Reset;
    QSignalSpy Layout;
};

} // namespace

class TGateModelTest : public QObject {
    Q_OBJECT

  private slots:
    void EmptyModelShowsTheHeaderAndNoLines();
    void CellsTextsIconsAlignmentAndFont();
    void IconNumbersOutsideTheImageListGiveNullIcons();
    void UnchangedRowsSendNothing();
    void OneChangedRowSendsOneDataChangedForThatRowOnly();
    void ChangedRowsAreReportedPerContiguousRun();
    void GrowingInsertsAndShrinkingRemovesAtTheEnd();
    void FortyThousandRowsWithOneChangeCostOneSignal();
    void CountersFollowTheRows();
};

// With no rows, the header still answers for every column, with centred text in each, while a
// column at ColumnCount and a cell in row 0 give invalid values. The tester attached beforehand
// checks the model's consistency on every signal and fails through QtTest.
void TGateModelTest::EmptyModelShowsTheHeaderAndNoLines() {
    TGateModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.SetRows({});
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(model.columnCount(), static_cast<int>(ColumnCount));
    QCOMPARE(model.headerData(ColumnGate, Qt::Horizontal).toString(), QStringLiteral("Шлюз №"));
    QCOMPARE(model.headerData(ColumnLevel, Qt::Horizontal).toString(), QStringLiteral("Уровень"));
    QCOMPARE(model.headerData(ColumnNote, Qt::Horizontal).toString(), QStringLiteral("Примечание"));
    QCOMPARE(model.headerData(ColumnLine, Qt::Horizontal).toString(), QString());
    for (int column = 0; column < ColumnCount; ++column) {
        QCOMPARE(model.headerData(column, Qt::Horizontal, Qt::TextAlignmentRole).toInt(),
                 static_cast<int>(Qt::AlignCenter));
    }
    QVERIFY(!model.headerData(ColumnCount, Qt::Horizontal).isValid());
    QVERIFY(!model.data(model.index(0, 0)).isValid());
}

// The comma separator is set before any row arrives, so the first traffic texts already use it.
// TrafficIn 1536 is shown as "1,500", which is 1536 / 1024 printed with three decimals.
void TGateModelTest::CellsTextsIconsAlignmentAndFont() {
    TGateModel model;
    model.SetDecimalSeparator(QStringLiteral(","));
    TGateDesc first = RowOf(0x12345678, 1, 13, "velcom", 15);
    first.TrafficIn = 1536;
    first.ConnectTime = EncodeDateTime({2024, 3, 5, 7, 8, 9, 0});
    // ClientName holds code page 1251 bytes, and the model must turn them back into the same
    // Unicode text for display.
    first.ClientName.Assign(Utf8ToCp1251("Подстанция №3"));
    first.PortNum1 = 30001;
    // The second row is offline and has version -17, operator Tele2 and rssi 0. It also has no
    // connect time and no port, and those cells must come out empty rather than as zero.
    TGateDesc second = RowOf(0xABC, 0, -17, "Tele2", 0);
    model.SetRows({first, second});

    QCOMPARE(model.rowCount(), 2);
    const auto text = [&](int row, int column) {
        return model.data(model.index(row, column), Qt::DisplayRole).toString();
    };
    QCOMPARE(text(0, ColumnLine), QStringLiteral("1"));
    QCOMPARE(text(1, ColumnLine), QStringLiteral("2"));
    QCOMPARE(text(0, ColumnGate), QStringLiteral("12345678"));
    // Gate numbers are printed as eight upper-case hex digits, so 0xABC is padded to "00000ABC".
    QCOMPARE(text(1, ColumnGate), QStringLiteral("00000ABC"));
    QCOMPARE(text(0, ColumnConnect), QStringLiteral("05.03.2024 07:08:09"));
    QCOMPARE(text(1, ColumnConnect), QString());
    QCOMPARE(text(0, ColumnTrafficIn), QStringLiteral("1,500"));
    QCOMPARE(text(1, ColumnTrafficIn), QStringLiteral("0,000"));
    QCOMPARE(text(0, ColumnPort), QStringLiteral("30001"));
    QCOMPARE(text(1, ColumnPort), QString());
    QCOMPARE(text(0, ColumnObjectName), QStringLiteral("Подстанция №3"));

    // Picture cells carry a picture number and an icon, and no text.
    struct TIconCell {
        int Row;
        int Column;
        int Icon;
    };
    // The picture numbers expected for each row's link, type, network and level come from the
    // fields set above. For example, the offline row gets IconOffline, and its rssi 0 gets
    // IconNoSignal.
    const std::vector<TIconCell> icons = {
        {0, ColumnLink, IconOnline},  {0, ColumnType, 24},
        {0, ColumnNetwork, 17},       {0, ColumnLevel, 10},
        {1, ColumnLink, IconOffline}, {1, ColumnType, IconNone},
        {1, ColumnNetwork, IconNone}, {1, ColumnLevel, IconNoSignal},
    };
    for (const TIconCell& cell : icons) {
        const QModelIndex index = model.index(cell.Row, cell.Column);
        QVERIFY(!index.data(Qt::DisplayRole).isValid());
        QCOMPARE(index.data(TGateModel::IconRole).toInt(), cell.Icon);
        const QVariant decoration = index.data(Qt::DecorationRole);
        QVERIFY(decoration.canConvert<QIcon>());
        // A picture that was drawn shows; one that is missing leaves the cell empty.
        const bool drawn = QFile::exists(TGateModel::IconPath(cell.Icon));
        QCOMPARE(decoration.value<QIcon>().isNull(), !drawn);
    }
    // Text columns must carry neither a decoration nor a picture number, so a view draws no icon
    // there.
    for (int column = 0; column < ColumnCount; ++column) {
        if (!IsIconColumn(column)) {
            QVERIFY(!model.index(0, column).data(Qt::DecorationRole).isValid());
            QVERIFY(!model.index(0, column).data(TGateModel::IconRole).isValid());
        }
    }

    const auto alignment = [&](int column) {
        return model.data(model.index(0, column), Qt::TextAlignmentRole).toInt();
    };
    // Numbers are aligned right and free texts left, and the short fixed-width cells are centred.
    QCOMPARE(alignment(ColumnLine), static_cast<int>(Qt::AlignCenter));
    QCOMPARE(alignment(ColumnGate), static_cast<int>(Qt::AlignCenter));
    QCOMPARE(alignment(ColumnLink), static_cast<int>(Qt::AlignCenter));
    QCOMPARE(alignment(ColumnIdentification), static_cast<int>(Qt::AlignRight | Qt::AlignVCenter));
    QCOMPARE(alignment(ColumnTrafficOut), static_cast<int>(Qt::AlignRight | Qt::AlignVCenter));
    QCOMPARE(alignment(ColumnClientIP), static_cast<int>(Qt::AlignCenter));
    QCOMPARE(alignment(ColumnObjectName), static_cast<int>(Qt::AlignLeft | Qt::AlignVCenter));
    QCOMPARE(alignment(ColumnNote), static_cast<int>(Qt::AlignLeft | Qt::AlignVCenter));

    QCOMPARE(model.data(model.index(1, ColumnNote), Qt::FontRole).value<QFont>().pointSize(), 8);

    // Sorting by a number column orders by the number, not by its text.
    QCOMPARE(model.data(model.index(0, ColumnTrafficIn), TGateModel::SortRole).toULongLong(),
             1536ULL);
    QCOMPARE(model.data(model.index(0, ColumnGate), TGateModel::SortRole).toULongLong(),
             0x12345678ULL);

    // A new separator redraws the traffic columns.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.SetDecimalSeparator(QStringLiteral("."));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(text(0, ColumnTrafficIn), QStringLiteral("1.500"));
}

void TGateModelTest::IconNumbersOutsideTheImageListGiveNullIcons() {
    TGateModel model;
    // Every number outside the image list gives a null icon, from -1 below IconFirst to 34 and
    // 1000 above IconLast.
    for (int icon : {-1, 0, 4, 34, 1000}) {
        QVERIFY2(model.Icon(icon).isNull(), qPrintable(QString::number(icon)));
    }
    // IconPath pads the number to two digits, so 5 becomes ":/grid/05.png".
    QCOMPARE(TGateModel::IconPath(5), QStringLiteral(":/grid/05.png"));
    QCOMPARE(TGateModel::IconPath(33), QStringLiteral(":/grid/33.png"));
    // Asking twice gives the same answer (the second comes from the cache).
    for (int icon = IconFirst; icon <= IconLast; ++icon) {
        // The second call must match the first even though it is answered from the cache.
        QCOMPARE(model.Icon(icon).isNull(), !QFile::exists(TGateModel::IconPath(icon)));
        QCOMPARE(model.Icon(icon).isNull(), !QFile::exists(TGateModel::IconPath(icon)));
    }
}

// Sending the identical rows again must emit nothing at all: no change, insert, removal, reset or
// layout change.
void TGateModelTest::UnchangedRowsSendNothing() {
    TGateModel model;
    const std::vector<TGateDesc> rows = RowsOf(20);
    model.SetRows(rows);
    TModelSignals spies(model);
    model.SetRows(rows);
    QCOMPARE(spies.Changed.count(), 0);
    QCOMPARE(spies.Inserted.count(), 0);
    QCOMPARE(spies.Removed.count(), 0);
    QCOMPARE(spies.Reset.count(), 0);
    QCOMPARE(spies.Layout.count(), 0);
}

void TGateModelTest::OneChangedRowSendsOneDataChangedForThatRowOnly() {
    TGateModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    std::vector<TGateDesc> rows = RowsOf(10);
    model.SetRows(rows);
    TModelSignals spies(model);

    // RowsOf gives row 5 a use of 1 (5 % 2), so the flip makes it offline, and the link cell must
    // then show IconOffline.
    rows[5].Use = rows[5].Use != 0 ? 0 : 1;
    model.SetRows(rows);
    // The single dataChanged spans the whole row, from column 0 to ColumnCount - 1, and covers no
    // neighbouring row.
    QCOMPARE(spies.Changed.count(), 1);
    const QList<QVariant> signal = spies.Changed.takeFirst();
    QCOMPARE(ChangedRows(signal), qMakePair(5, 5));
    QCOMPARE(signal.at(0).value<QModelIndex>().column(), 0);
    QCOMPARE(signal.at(1).value<QModelIndex>().column(), static_cast<int>(ColumnCount) - 1);
    QCOMPARE(spies.Inserted.count(), 0);
    QCOMPARE(spies.Removed.count(), 0);
    QCOMPARE(spies.Reset.count(), 0);
    QCOMPARE(model.data(model.index(5, ColumnLink), TGateModel::IconRole).toInt(),
             rows[5].Use != 0 ? IconOnline : IconOffline);

    // A change in a field no column shows is still a change of the row (the counters and
    // sorting read the whole row).
    rows[9].OnUnit = 42;
    model.SetRows(rows);
    QCOMPARE(spies.Changed.count(), 1);
    QCOMPARE(ChangedRows(spies.Changed.takeFirst()), qMakePair(9, 9));
}

void TGateModelTest::ChangedRowsAreReportedPerContiguousRun() {
    TGateModel model;
    std::vector<TGateDesc> rows = RowsOf(12);
    model.SetRows(rows);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    // The changed rows 0, 2, 3, 4, 7 and 11 form four runs: 0, 2..4, 7 and 11. That gives four
    // signals, in row order.
    for (int i : {0, 2, 3, 4, 7, 11}) {
        rows[static_cast<std::size_t>(i)].TrafficIn += 1024;
    }
    model.SetRows(rows);
    QCOMPARE(changed.count(), 4);
    const QList<QPair<int, int>> expected = {{0, 0}, {2, 4}, {7, 7}, {11, 11}};
    for (int i = 0; i < changed.count(); ++i) {
        QCOMPARE(ChangedRows(changed.at(i)), expected.at(i));
    }
    // Row 11 started with the traffic of RowsOf, and after 1024 more its text must begin with "1".
    QCOMPARE(model.data(model.index(11, ColumnTrafficIn)).toString().left(1), QStringLiteral("1"));
}

void TGateModelTest::GrowingInsertsAndShrinkingRemovesAtTheEnd() {
    TGateModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    std::vector<TGateDesc> rows = RowsOf(3);
    model.SetRows(rows);
    TModelSignals spies(model);

    // Two new rows, and the first one changed at the same time.
    rows = RowsOf(5);
    rows[0].RSSI = 20;
    model.SetRows(rows);
    QCOMPARE(model.rowCount(), 5);
    QCOMPARE(spies.Inserted.count(), 1);
    // The arguments of rowsInserted are parent, first and last, so at(1) and at(2) are the first
    // and last new rows.
    QCOMPARE(spies.Inserted.at(0).at(1).toInt(), 3);
    QCOMPARE(spies.Inserted.at(0).at(2).toInt(), 4);
    QCOMPARE(spies.Changed.count(), 1);
    QCOMPARE(ChangedRows(spies.Changed.at(0)), qMakePair(0, 0));
    QCOMPARE(model.data(model.index(4, ColumnLine)).toString(), QStringLiteral("5"));
    QCOMPARE(model.data(model.index(4, ColumnGate)).toString(), QStringLiteral("10000004"));

    // Down to two rows: the last three go, the first two stay as they are.
    spies.Changed.clear();
    rows.resize(2);
    model.SetRows(rows);
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(spies.Removed.count(), 1);
    QCOMPARE(spies.Removed.at(0).at(1).toInt(), 2);
    QCOMPARE(spies.Removed.at(0).at(2).toInt(), 4);
    QCOMPARE(spies.Changed.count(), 0);

    // The client dropped its list and the reload brings other gateways: the held lines are
    // rewritten in place.
    std::vector<TGateDesc> reloaded = {RowOf(0x20000001)};
    // One new gateway replaces the two held rows. Row 1 is removed (the second removal), and row 0
    // is rewritten in place with one dataChanged instead of a reset.
    model.SetRows(reloaded);
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(spies.Removed.count(), 2);
    QCOMPARE(spies.Changed.count(), 1);
    QCOMPARE(model.data(model.index(0, ColumnGate)).toString(), QStringLiteral("20000001"));

    // Emptying the model is a third removal and still never a modelReset.
    model.SetRows({});
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(spies.Removed.count(), 3);
    QCOMPARE(spies.Reset.count(), 0);
}

void TGateModelTest::FortyThousandRowsWithOneChangeCostOneSignal() {
    TGateModel model;
    std::vector<TGateDesc> rows = RowsOf(40000);
    // The spies are attached before the first SetRows, so the 40000 new rows must arrive as one
    // rowsInserted without any dataChanged.
    TModelSignals spies(model);
    model.SetRows(rows);
    QCOMPARE(model.rowCount(), 40000);
    QCOMPARE(spies.Inserted.count(), 1);
    QCOMPARE(spies.Changed.count(), 0);

    // A single changed field deep in the list must cost one dataChanged for row 31337, with no
    // other signal of any kind.
    rows[31337].ClientIP.Assign("10.1.2.3");
    model.SetRows(rows);
    QCOMPARE(spies.Changed.count(), 1);
    QCOMPARE(ChangedRows(spies.Changed.at(0)), qMakePair(31337, 31337));
    QCOMPARE(spies.Inserted.count(), 1);
    QCOMPARE(spies.Removed.count(), 0);
    QCOMPARE(spies.Reset.count(), 0);
    QCOMPARE(spies.Layout.count(), 0);
    QCOMPARE(model.data(model.index(31337, ColumnClientIP)).toString(), QStringLiteral("10.1.2.3"));
    // The line column counts from 1, so the last of 40000 rows (index 39999) shows "40000".
    QCOMPARE(model.data(model.index(39999, ColumnLine)).toString(), QStringLiteral("40000"));
}

void TGateModelTest::CountersFollowTheRows() {
    TGateModel model;
    // Before any SetRows the counters are not filled, and the panel text shows the label without a
    // number. An empty SetRows fills them with zero.
    QVERIFY(!model.Counters().Filled);
    QCOMPARE(PanelTexts(model.Counters()).Total[PanelAll], std::string("Всего:"));

    model.SetRows({});
    QVERIFY(model.Counters().Filled);
    QCOMPARE(PanelTexts(model.Counters()).Total[PanelAll], std::string("Всего: 0"));

    std::vector<TGateDesc> rows = {RowOf(1, 1, 13, "Билайн"), RowOf(2, 0, 91, "velcom"),
                                   RowOf(3, 1, -17, "")};
    model.SetRows(rows);
    // The model's counters must equal CountRows computed directly from the same rows. Here that is
    // three rows, of which the two with use 1 are online.
    QCOMPARE(model.Counters(), CountRows(rows));
    QCOMPARE(model.Counters().Total[PanelAll], 3);
    QCOMPARE(model.Counters().Online[PanelAll], 2);
    QCOMPARE(model.Counters().Total[PanelVelcom], 1);
    QCOMPARE(model.Counters().Online[PanelVelcom], 0);
    QCOMPARE(model.Counters().Online[PanelNoType], 1);

    // A gateway going offline moves from the online counters only.
    rows[0].Use = 0;
    model.SetRows(rows);
    QCOMPARE(model.Counters().Total[PanelBeeline], 1);
    QCOMPARE(model.Counters().Online[PanelBeeline], 0);
    QCOMPARE(model.Counters().Online[PanelAll], 1);
}

} // namespace vexa

// QTEST_MAIN creates the application that the models and icons need and runs each private slot of
// the test class in turn.
QTEST_MAIN(vexa::TGateModelTest)
#include "gate_model_test.moc"
