// Storage of the tables and the indexes kept beside them (descriptor -> slot, number ->
// rows). The indexes must answer exactly what a scan from the lowest index would; they
// never own or close a descriptor. Callers hold TablesLock.
#include "server/tables/tables.h"

#include "platform/clock.h"
#include "platform/run_checks.h"
#include "server/tables/grid_copy.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

namespace vexa {

// Guards every array and index defined below; none of the functions in this file takes it, so each
// caller holds it, as tables.h requires.
std::mutex TablesLock;
std::array<TSocketsIn, InSlotTotal> SocketsIn;
std::array<TSocketsOut, OutSlotTotal> SocketsOut;
std::array<TGateDesc, RowTotal> RegTable;
std::array<TMinuteRow, RowTotal> MinuteTab;
// Read with relaxed ordering by InIndexed; the value decides which descriptors the gateway index
// leaves out, so it changes only through SetSockUDP, which moves the affected slots in or out of
// the index.
std::atomic<int> SockUDP{0};

namespace {

// Ascending, without duplicates: front() is the lowest index, as a scan would find.
using TIndexList = std::vector<int>;

// Keeps the list ascending and free of duplicates: lower_bound finds the first element not below
// value, and the insert is skipped when that element already equals it. Example: {3, 7} with 5
// gives {3, 5, 7}; adding 7 again changes nothing.
void InsertSorted(TIndexList& list, int value) {
    const auto at = std::lower_bound(list.begin(), list.end(), value);
    if (at == list.end() || *at != value) {
        list.insert(at, value);
    }
}

// Removing a value that is absent is a no-op, so Remove may be called for slots that were never
// added.
void EraseSorted(TIndexList& list, int value) {
    const auto at = std::lower_bound(list.begin(), list.end(), value);
    if (at != list.end() && *at == value) {
        list.erase(at);
    }
}

// Descriptor -> slots. Kernel descriptors are small, so a vector indexed by the descriptor
// answers in O(1); an absurd value (never from the kernel) goes to a map instead of
// growing the vector to gigabytes.
class TDescriptorIndex {
  public:
    // Callers pass only fd > 0 (InIndexed/OutIndexed checked first); a negative fd would reach the
    // resize in ListFor as a huge size_t.
    void Add(int fd, int slot) { InsertSorted(ListFor(fd), slot); }

    // A negative or never-seen descriptor falls through both checks and changes nothing. A Sparse
    // entry is dropped once empty, so Contents never reports empty lists.
    void Remove(int fd, int slot) {
        if (fd < DenseLimit) {
            if (static_cast<std::size_t>(fd) < Dense.size()) {
                EraseSorted(Dense[fd], slot);
            }
            return;
        }
        const auto at = Sparse.find(fd);
        if (at != Sparse.end()) {
            EraseSorted(at->second, slot);
            if (at->second.empty()) {
                Sparse.erase(at);
            }
        }
    }

    // The lists are ascending, so front() is the lowest slot, the same one a scan from slot 0
    // would find; -1 when the descriptor has no list or an empty one.
    int First(int fd) const {
        const TIndexList* list = nullptr;
        if (fd < DenseLimit) {
            if (static_cast<std::size_t>(fd) < Dense.size()) {
                list = &Dense[fd];
            }
        } else if (const auto at = Sparse.find(fd); at != Sparse.end()) {
            list = &at->second;
        }
        return list && !list->empty() ? list->front() : -1;
    }

    // Empty lists keep their capacity: descriptor numbers are reused all the time.
    void Clear() {
        for (auto& list : Dense) {
            list.clear();
        }
        Sparse.clear();
    }

    // Gives the same shape as ScanSockets (descriptor -> ascending slots, empty lists left out),
    // so IndexesConsistent can compare the two maps with ==.
    std::map<int, TIndexList> Contents() const {
        std::map<int, TIndexList> result;
        for (std::size_t fd = 0; fd < Dense.size(); ++fd) {
            if (!Dense[fd].empty()) {
                result.emplace(static_cast<int>(fd), Dense[fd]);
            }
        }
        for (const auto& [fd, list] : Sparse) {
            result.emplace(fd, list);
        }
        return result;
    }

  private:
    // 1 << 20 = 1,048,576. Descriptors below this sit in Dense, at most that many list headers;
    // anything above goes to Sparse.
    static constexpr int DenseLimit = 1 << 20;

    // Grows Dense just far enough to hold index fd. Example: size 10, fd 15 gives size 16.
    TIndexList& ListFor(int fd) {
        if (fd < DenseLimit) {
            if (static_cast<std::size_t>(fd) >= Dense.size()) {
                Dense.resize(static_cast<std::size_t>(fd) + 1);
            }
            return Dense[fd];
        }
        return Sparse[fd];
    }

    std::vector<TIndexList> Dense;
    std::map<int, TIndexList> Sparse;
};

TDescriptorIndex InIndex;
TDescriptorIndex OutIndex;
// IDD -> rows 1..LastRow holding it, ascending. Kept exact: SetRowIDD takes the old entry out
// before it adds the new one.
std::unordered_map<std::int64_t, TIndexList> RowIndex;

// Slots whose Sockets is 0, as bits: the lowest free slot is found in a few hundred word
// tests instead of a walk over every occupied slot.
class TFreeBits {
  public:
    // (size + 63) / 64 words, all bits set, so every slot starts free. Example: 42001 slots give
    // 657 words, and TrimTail keeps only the low 17 bits of the last word.
    explicit TFreeBits(int size) : Size(size), Words((size + 63) / 64, ~0ull) { TrimTail(); }
    void Set(int i, bool free) {
        const std::uint64_t bit = 1ull << (i % 64);
        Words[i / 64] = free ? Words[i / 64] | bit : Words[i / 64] & ~bit;
    }
    // The lowest set bit at or above from, or -1.
    int Next(int from) const {
        // Needs from >= 0. Bits below from in its word are masked off. Example: from 70 starts at
        // word 1 with bits 0..5 cleared.
        if (from >= Size) {
            return -1;
        }
        std::size_t word = static_cast<std::size_t>(from / 64);
        std::uint64_t bits = Words[word] & (~0ull << (from % 64));
        while (bits == 0) {
            if (++word == Words.size()) {
                return -1;
            }
            bits = Words[word];
        }
        // ctz gives the lowest set bit in the word. Because of TrimTail the result is always below
        // Size.
        return static_cast<int>(word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits)));
    }
    void Fill() {
        std::fill(Words.begin(), Words.end(), ~0ull);
        TrimTail();
    }

  private:
    // Clears the bits past Size in the last word, so Next never reports a slot that does not
    // exist.
    void TrimTail() {
        if (Size % 64 != 0) {
            Words.back() &= (1ull << (Size % 64)) - 1;
        }
    }
    int Size;
    std::vector<std::uint64_t> Words;
};

// Sized like the arrays, including the last index, so Set and Next accept every slot the setters
// accept.
TFreeBits FreeIn(InSlotTotal);
TFreeBits FreeOut(OutSlotTotal);

// Number -> slots that were given that number. Entries are candidates: a lookup checks the
// slot still holds the number (slots are freed without telling the index), so an entry can
// be stale but a slot that was given a number through NoteInIDD/NoteOutIDD is never missed.
std::unordered_map<std::int64_t, TIndexList> InNumbers;
std::unordered_map<std::int64_t, TIndexList> OutNumbers;

// Finds the lowest slot in the list that still has Use set and this number, other than except. On
// the way it drops every stale entry it meets, and it erases the map entry once the list is empty,
// so the lookup changes the index.
template <typename TSlots>
int FirstHolding(std::unordered_map<std::int64_t, TIndexList>& numbers, const TSlots& slots,
                 std::int64_t idd, int except) {
    const auto at = numbers.find(idd);
    if (at == numbers.end()) {
        return -1;
    }
    TIndexList& list = at->second;
    int found = -1;
    // The whole list is visited even after a match, so all stale entries go in one pass; found
    // keeps the first holder because the list is ascending.
    std::erase_if(list, [&](int slot) {
        const bool holds = slots[slot].Use && slots[slot].IDD == idd;
        if (holds && found < 0 && slot != except) {
            found = slot;
        }
        return !holds;
    });
    if (list.empty()) {
        numbers.erase(at);
    }
    return found;
}

// The shared UDP descriptor is left out: many slots hold it, and datagrams are matched by number
// and address.
bool InIndexed(int fd) {
    return fd > 0 && fd != SockUDP.load(std::memory_order_relaxed);
}
bool OutIndexed(int fd) {
    return fd > 0;
}
// Row 0 is the header and IDD 0 means no gateway; neither is indexed.
bool RowIndexed(int row, std::int64_t idd) {
    return row >= 1 && row <= LastRow && idd != 0;
}

void AddRow(std::int64_t idd, int row) {
    if (RowIndexed(row, idd)) {
        InsertSorted(RowIndex[idd], row);
    }
}

void RemoveRowEntry(std::int64_t idd, int row) {
    if (!RowIndexed(row, idd)) {
        return;
    }
    const auto at = RowIndex.find(idd);
    if (at != RowIndex.end()) {
        EraseSorted(at->second, row);
        if (at->second.empty()) {
            RowIndex.erase(at);
        }
    }
}

template <typename TSlots>
std::map<int, TIndexList> ScanSockets(const TSlots& slots, bool (*indexed)(int)) {
    std::map<int, TIndexList> result;
    for (int i = 0; i < static_cast<int>(slots.size()); ++i) {
        if (indexed(slots[i].Sockets)) {
            result[slots[i].Sockets].push_back(i);
        }
    }
    return result;
}

} // namespace

// The header stores a uint16, so a damaged file could give up to 65535; the result is never above
// 40000.
int Count() {
    return std::min<int>(RegTable[0].Row, MaxRowCount);
}

// Clamped to 0..40000 before narrowing, so the uint16 store cannot wrap.
void SetCount(int count) {
    RegTable[0].Row = static_cast<std::uint16_t>(std::clamp(count, 0, MaxRowCount));
}

// Slots out of range are ignored. The old descriptor is taken out of the index before the field is
// overwritten; otherwise the slot would stay listed under a descriptor it no longer holds.
void SetInSocket(int slot, int fd) {
    if (slot < 0 || slot >= InSlotTotal) {
        return;
    }
    const int old = SocketsIn[slot].Sockets;
    if (InIndexed(old)) {
        InIndex.Remove(old, slot);
    }
    SocketsIn[slot].Sockets = fd;
    if (InIndexed(fd)) {
        InIndex.Add(fd, slot);
    }
    // Only 0 counts as free. A negative fd marks the slot occupied but is not indexed.
    FreeIn.Set(slot, fd == 0);
}

void SetOutSocket(int slot, int fd) {
    if (slot < 0 || slot >= OutSlotTotal) {
        return;
    }
    const int old = SocketsOut[slot].Sockets;
    if (OutIndexed(old)) {
        OutIndex.Remove(old, slot);
    }
    SocketsOut[slot].Sockets = fd;
    if (OutIndexed(fd)) {
        OutIndex.Add(fd, slot);
    }
    FreeOut.Set(slot, fd == 0);
}

// Row 0 is accepted: its IDD is written, but RowIndexed keeps it out of the index.
void SetRowIDD(int row, std::int64_t idd) {
    if (row < 0 || row >= RowTotal) {
        return;
    }
    RemoveRowEntry(RegTable[row].IDD, row);
    RegTable[row].IDD = idd;
    AddRow(idd, row);
}

// Must run before SockUDP changes: the first loop removes the slots holding fd from the index
// while fd still counts as indexed.
void SetSockUDP(int fd) {
    const int old = SockUDP.load(std::memory_order_relaxed);
    if (old == fd) {
        return;
    }
    // Slots holding the old shared socket become findable, those holding the new one stop.
    for (int i = 0; i < InSlotTotal; ++i) {
        const int s = SocketsIn[i].Sockets;
        if (s > 0 && s == fd) {
            InIndex.Remove(s, i);
        }
    }
    SockUDP.store(fd, std::memory_order_relaxed);
    for (int i = 0; i < InSlotTotal; ++i) {
        const int s = SocketsIn[i].Sockets;
        if (s > 0 && s == old) {
            InIndex.Add(s, i);
        }
    }
}

// Reads only the free bits, so it is right only while Sockets is written through SetInSocket.
int NextFreeInSlot(int from) {
    return FreeIn.Next(from);
}

int NextFreeOutSlot(int from) {
    return FreeOut.Next(from);
}

// Number 0 is never noted. Noting a slot twice keeps one entry.
void NoteInIDD(int slot, std::int64_t idd) {
    if (slot >= 0 && slot < InSlotTotal && idd != 0) {
        InsertSorted(InNumbers[idd], slot);
    }
}

void NoteOutIDD(int slot, std::int64_t idd) {
    if (slot >= 0 && slot < OutSlotTotal && idd != 0) {
        InsertSorted(OutNumbers[idd], slot);
    }
}

int FirstInSlotOfIDD(std::int64_t idd, int except) {
    return idd == 0 ? -1 : FirstHolding(InNumbers, SocketsIn, idd, except);
}

int FirstOutSlotOfIDD(std::int64_t idd, int except) {
    return idd == 0 ? -1 : FirstHolding(OutNumbers, SocketsOut, idd, except);
}

int InSlotOfSocket(int fd) {
    return InIndexed(fd) ? InIndex.First(fd) : -1;
}

int OutSlotOfSocket(int fd) {
    return OutIndexed(fd) ? OutIndex.First(fd) : -1;
}

// Covers rows 1..LastRow; rows above Count() are meant to be clear, but a result above Count() is
// possible.
int FirstRowOfIDD(std::int64_t idd) {
    if (idd == 0) {
        return -1;
    }
    const auto at = RowIndex.find(idd);
    return at != RowIndex.end() && !at->second.empty() ? at->second.front() : -1;
}

// Scans every row up to LastRow, not just up to Count(), to match IndexesConsistent.
void RebuildRowIndex() {
    RowIndex.clear();
    for (int row = 1; row <= LastRow; ++row) {
        const std::int64_t idd = RegTable[row].IDD;
        if (idd != 0) {
            RowIndex[idd].push_back(row); // ascending by construction
        }
    }
    VEXA_CHECKED_BUG_ON(!IndexesConsistent());
}

// Sets the free bit for every slot, so stale bits from before the bulk write are gone; slots with
// Use clear are not noted.
void RebuildSlotIndexes() {
    InIndex.Clear();
    OutIndex.Clear();
    InNumbers.clear();
    OutNumbers.clear();
    for (int i = 0; i < InSlotTotal; ++i) {
        if (InIndexed(SocketsIn[i].Sockets)) {
            InIndex.Add(SocketsIn[i].Sockets, i);
        }
        FreeIn.Set(i, SocketsIn[i].Sockets == 0);
        if (SocketsIn[i].Use) {
            NoteInIDD(i, SocketsIn[i].IDD);
        }
    }
    for (int i = 0; i < OutSlotTotal; ++i) {
        if (OutIndexed(SocketsOut[i].Sockets)) {
            OutIndex.Add(SocketsOut[i].Sockets, i);
        }
        FreeOut.Set(i, SocketsOut[i].Sockets == 0);
        if (SocketsOut[i].Use) {
            NoteOutIDD(i, SocketsOut[i].IDD);
        }
    }
    VEXA_CHECKED_BUG_ON(!IndexesConsistent());
}

// The descriptor and row indexes must match a scan exactly. The number indexes need only contain
// each slot in use, since stale entries are allowed.
bool IndexesConsistent() {
    if (InIndex.Contents() != ScanSockets(SocketsIn, InIndexed)) {
        return false;
    }
    for (int i = 0; i < InSlotTotal; ++i) {
        // Next(i) == i exactly when bit i is set.
        if ((SocketsIn[i].Sockets == 0) != (FreeIn.Next(i) == i)) {
            return false;
        }
        if (SocketsIn[i].Use && SocketsIn[i].IDD != 0) {
            const auto at = InNumbers.find(SocketsIn[i].IDD);
            if (at == InNumbers.end() ||
                !std::binary_search(at->second.begin(), at->second.end(), i)) {
                return false;
            }
        }
    }
    for (int i = 0; i < OutSlotTotal; ++i) {
        if ((SocketsOut[i].Sockets == 0) != (FreeOut.Next(i) == i)) {
            return false;
        }
        if (SocketsOut[i].Use && SocketsOut[i].IDD != 0) {
            const auto at = OutNumbers.find(SocketsOut[i].IDD);
            if (at == OutNumbers.end() ||
                !std::binary_search(at->second.begin(), at->second.end(), i)) {
                return false;
            }
        }
    }
    if (OutIndex.Contents() != ScanSockets(SocketsOut, OutIndexed)) {
        return false;
    }
    std::map<std::int64_t, TIndexList> rows;
    for (int row = 1; row <= LastRow; ++row) {
        const std::int64_t idd = RegTable[row].IDD; // a copy: the row is packed
        if (idd != 0) {
            rows[idd].push_back(row);
        }
    }
    if (rows.size() != RowIndex.size()) {
        return false;
    }
    for (const auto& [idd, list] : rows) {
        const auto at = RowIndex.find(idd);
        if (at == RowIndex.end() || at->second != list) {
            return false;
        }
    }
    return true;
}

namespace {

// Guarded by TablesLock: Now() less the steady seconds (as days), as last seen, and the
// clock it was seen on.
struct TClockBase {
    const TClock* Clock = nullptr;
    TDateTime Offset = 0;
};
TClockBase ClockBase;

constexpr double ClockStepSeconds = 1.0;

template <typename TSlots>
void ShiftDeadlines(TSlots& slots, TDateTime by) {
    for (auto& slot : slots) {
        // TimeOut 0 means no deadline and is not shifted.
        if (slot.TimeOut != 0) {
            slot.TimeOut += by;
        }
    }
}

} // namespace

// Both clocks are read together: steady time does not jump, so Now() minus it changes only when
// the wall clock is stepped.
void FollowClockSteps() {
    const TClock& clock = CurrentClock();
    const TDateTime offset = clock.Now() - clock.SteadySeconds() / SecondsPerDay;
    // Another clock installed (tests) is no step of the time: its deadlines were set on it.
    if (ClockBase.Clock != &clock) {
        ClockBase = {&clock, offset};
        return;
    }
    // A change under a second is ignored, and the base is left as it was, so small drifts add up
    // until they reach a second and are then shifted in one step. Example: the clock set forward
    // one hour moves every deadline by 1/24 day.
    const TDateTime step = offset - ClockBase.Offset;
    if (std::abs(step) * SecondsPerDay < ClockStepSeconds) {
        return;
    }
    ClockBase.Offset = offset;
    ShiftDeadlines(SocketsIn, step);
    ShiftDeadlines(SocketsOut, step);
}

// The memsets are valid because the slot types are trivially copyable. Clearing ClockBase makes
// the next FollowClockSteps take a new base instead of shifting.
void ResetTables() {
    ClockBase = {};
    std::memset(static_cast<void*>(SocketsIn.data()), 0, sizeof(SocketsIn));
    std::memset(static_cast<void*>(SocketsOut.data()), 0, sizeof(SocketsOut));
    std::memset(static_cast<void*>(RegTable.data()), 0, sizeof(RegTable));
    std::memset(static_cast<void*>(MinuteTab.data()), 0, sizeof(MinuteTab));
    SockUDP.store(0, std::memory_order_relaxed);
    InIndex.Clear();
    OutIndex.Clear();
    RowIndex.clear();
    InNumbers.clear();
    OutNumbers.clear();
    // Every Sockets is now 0, so every slot is marked free again.
    FreeIn.Fill();
    FreeOut.Fill();
    ResetGateAddresses();
}

} // namespace vexa
