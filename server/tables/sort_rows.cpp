// The sort works on a permutation of row indexes and moves every row once, so a list of
// 40000 rows costs one pass of copies, and equal keys keep their order.
#include "server/tables/sort_rows.h"

#include "grid/cells/server_grid_cells.h"
#include "server/tables/grid_copy.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <algorithm>
#include <arpa/inet.h>
#include <compare>
#include <cstdlib>
#include <numeric>
#include <string_view>
#include <vector>

namespace vexa {
namespace {

// A date that is not positive shows as empty and sorts before every date.
double DateKey(TDateTime t) {
    return t > 0 ? static_cast<double>(t) : 0.0;
}

// The disconnect column shows a date or the number of a "D" mark: empty first, then
// marks by their text, then dates.
struct TDisconnectKey {
    int Group;
    std::string_view Mark;
    double Date;
};

TDisconnectKey DisconnectKey(const TGateDesc& row) {
    if (HasDeletionMark(row)) {
        return {1, row.ID.View().substr(1, 4), 0.0};
    }
    const double date = DateKey(row.DisconnectTime);
    return {date > 0 ? 2 : 0, {}, date};
}

// By the address the grid shows: a row without one sorts first.
std::uint32_t AddressKey(const TGateDesc& row) {
    return ntohl(GateAddressOfRow(row).value_or(0));
}

// By value: row fields are packed and must not be bound to references.
template <typename T>
std::strong_ordering Compare(T a, T b) {
    if (a < b) {
        return std::strong_ordering::less;
    }
    if (b < a) {
        return std::strong_ordering::greater;
    }
    return std::strong_ordering::equal;
}

std::strong_ordering CompareByColumn(const TGateDesc& a, const TGateDesc& b, int column) {
    switch (column) {
    case GridRow:
        return Compare(a.Row, b.Row);
    case GridIndex:
        return std::strong_ordering::equal; // already in index order
    case GridGate:
        return Compare(static_cast<std::uint64_t>(a.IDD), static_cast<std::uint64_t>(b.IDD));
    case GridLink:
        return Compare(LinkOrder(a), LinkOrder(b));
    case GridType:
        return Compare(std::llabs(std::int64_t{a.Ver}), std::llabs(std::int64_t{b.Ver}));
    case GridNetwork:
        return Compare(GridOperatorNumber(a.Oper.View()), GridOperatorNumber(b.Oper.View()));
    case GridLevel:
        return Compare(SignalLevel(a.Ver, a.RSSI), SignalLevel(b.Ver, b.RSSI));
    case GridConnect:
        return Compare(DateKey(a.ConnectTime), DateKey(b.ConnectTime));
    case GridDisconnect: {
        const TDisconnectKey ka = DisconnectKey(a);
        const TDisconnectKey kb = DisconnectKey(b);
        if (ka.Group != kb.Group) {
            return Compare(ka.Group, kb.Group);
        }
        return ka.Group == 1 ? Compare(ka.Mark, kb.Mark) : Compare(ka.Date, kb.Date);
    }
    case GridIdentification:
        return Compare(a.IMEI.View(), b.IMEI.View());
    case GridGateIP:
        return Compare(AddressKey(a), AddressKey(b));
    case GridTrafficIn:
        return Compare(TrafficInBytes(a), TrafficInBytes(b));
    case GridTrafficOut:
        return Compare(TrafficOutBytes(a), TrafficOutBytes(b));
    case GridPort: {
        const auto byFirst = Compare(a.PortNum1, b.PortNum1);
        return byFirst != 0 ? byFirst : Compare(a.PortNum2, b.PortNum2);
    }
    case GridClientIP:
        return Compare(a.ClientIP.View(), b.ClientIP.View());
    case GridClientConnected:
        return Compare(DateKey(a.ClientConnectTime), DateKey(b.ClientConnectTime));
    case GridClientName:
        return Compare(a.ClientName.View(), b.ClientName.View());
    case GridData:
        return Compare(std::max(a.OnUnit, 0), std::max(b.OnUnit, 0));
    case GridDescription:
        return Compare(a.Info1.View(), b.Info1.View());
    case GridNote:
        return Compare(a.Info2.View(), b.Info2.View());
    default: // the never-filled columns
        return std::strong_ordering::equal;
    }
}

} // namespace

TSortResult SortRegTable(int column, bool descending) {
    if (column < 0 || column >= GridColumnCount) {
        return TSortResult::BadColumn;
    }
    if (SyncBusy.load(std::memory_order_acquire)) {
        return TSortResult::SyncRunning;
    }
    TTablesGuard guard;
    // A pass that began before the lock was taken still holds its flag.
    if (SyncBusy.load(std::memory_order_acquire)) {
        return TSortResult::SyncRunning;
    }
    const int count = Count();
    std::vector<int> order(static_cast<std::size_t>(count));
    std::iota(order.begin(), order.end(), 1);
    std::stable_sort(order.begin(), order.end(), [column, descending](int x, int y) {
        const auto c = CompareByColumn(RegTable[static_cast<std::size_t>(x)],
                                       RegTable[static_cast<std::size_t>(y)], column);
        return descending ? c > 0 : c < 0;
    });
    std::vector<TGateDesc> rows(static_cast<std::size_t>(count));
    std::vector<TMinuteRow> minutes(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < order.size(); ++i) {
        rows[i] = RegTable[static_cast<std::size_t>(order[i])];
        minutes[i] = MinuteTab[static_cast<std::size_t>(order[i])];
    }
    for (int r = 1; r <= count; ++r) {
        TGateDesc& row = RegTable[static_cast<std::size_t>(r)];
        row = rows[static_cast<std::size_t>(r - 1)];
        row.Row = static_cast<std::uint16_t>(r);
        row.Change = 1;
        MinuteTab[static_cast<std::size_t>(r)] = minutes[static_cast<std::size_t>(r - 1)];
    }
    RebuildRowIndex();
    // Channel ports and fixed-port rows are found by index: the port threads look again.
    NoteRowStates();
    TabChanged = true;
    return TSortResult::Sorted;
}

} // namespace vexa
