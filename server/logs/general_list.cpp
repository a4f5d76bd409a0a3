// The general list in memory and its file. The loader takes any bytes (the file may be
// edited by hand or cut short by a crash); the writer never leaves a torn file behind.
#include "server/logs/general_list.h"

#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/text_format.h"

#include <algorithm>
#include <mutex>
#include <system_error>

namespace vexa {
namespace {

// Field k + 1 of a segment for key index k.
template <typename TFn>
void WithField(TGlobalLogSegment& entry, int key, TFn&& fn) {
    // Key -1, which KeyIndex gives for an unknown key, falls to the default case and calls fn on
    // no field, so Load stores nothing for such a line without checking the key itself.
    switch (key) {
    case 0:
        fn(entry.IMEI);
        break;
    case 1:
        fn(entry.RSSI);
        break;
    case 2:
        fn(entry.Connect);
        break;
    case 3:
        fn(entry.Disconnect);
        break;
    case 4:
        fn(entry.InTraffic);
        break;
    case 5:
        fn(entry.OutTraffic);
        break;
    case 6:
        fn(entry.Note1);
        break;
    case 7:
        fn(entry.Note2);
        break;
    default:
        break;
    }
}

// Exact byte comparison with the eight file keys, with no trimming: "IMEI " or "imei" gives -1.
int KeyIndex(std::string_view key) {
    for (int k = 0; k < 8; ++k) {
        if (GlobalLogKeys[k] == key) {
            return k;
        }
    }
    return -1;
}

// Keeps at most capacity bytes, so CutTo("AB", 30) is "AB" and a 40-byte ID becomes its first 30
// bytes.
std::string_view CutTo(std::string_view text, std::size_t capacity) {
    return text.substr(0, std::min(text.size(), capacity));
}

// A CR or LF inside a stored text would split its line and could even forge a section
// line on the next load.
void AppendLineText(std::string& out, std::string_view text) {
    for (const char c : text) {
        out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    }
}

// Every function below that touches GlobalLog takes this lock first, because TGeneralList has no
// locking of its own.
std::mutex GlobalLogLock;
TGeneralList GlobalLog; // guarded by GlobalLogLock

} // namespace

// For example, 5 March 2021 14:07:09 gives "05.03.2021 14:07:09" and midnight gives "05.03.2021".
// DateTimeFromText accepts both lengths, 10 and 19, so either text reads back.
std::string DateTimeText(TDateTime t) {
    const TCalendar c = DecodeDateTime(t);
    std::string text = StrFormat("%.2d.%.2d.%.4d", c.Day, c.Month, c.Year);
    if (c.Hour != 0 || c.Minute != 0 || c.Second != 0) {
        text += StrFormat(" %.2d:%.2d:%.2d", c.Hour, c.Minute, c.Second);
    }
    return text;
}

std::string GlobalLogID(std::int64_t idd) {
    // The unsigned cast makes a negative IDD print as its 64-bit two's complement. The precision
    // .8 pads to at least eight digits, so 10 gives "0000000A".
    return StrFormat("%.8llX", static_cast<unsigned long long>(idd));
}

std::optional<TDateTime> DateTimeFromText(std::string_view text) {
    // Returns -1 on any non-digit, which the range check below rejects. It is only called after
    // the length check, so every index stays inside text.
    const auto number = [&text](std::size_t at, std::size_t width) -> int {
        int value = 0;
        for (std::size_t i = at; i < at + width; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return -1;
            }
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    // The size is tested before text[2] and text[5] are read, because the || stops early and a
    // shorter view is never indexed.
    if ((text.size() != 10 && text.size() != 19) || text[2] != '.' || text[5] != '.') {
        return std::nullopt;
    }
    TCalendar c;
    c.Day = number(0, 2);
    c.Month = number(3, 2);
    c.Year = number(6, 4);
    if (text.size() == 19) {
        if (text[10] != ' ' || text[13] != ':' || text[16] != ':') {
            return std::nullopt;
        }
        c.Hour = number(11, 2);
        c.Minute = number(14, 2);
        c.Second = number(17, 2);
    }
    // Day < 1 rejects both "00" and a non-digit (-1). The month-dependent upper bound on the day
    // is left to the round trip below.
    if (c.Day < 1 || c.Month < 1 || c.Month > 12 || c.Year < 1 || c.Hour < 0 || c.Hour > 23 ||
        c.Minute < 0 || c.Minute > 59 || c.Second < 0 || c.Second > 59) {
        return std::nullopt;
    }
    const TDateTime t = EncodeDateTime(c);
    // A day past the end of its month (31.04) would otherwise roll into the next one.
    const TCalendar back = DecodeDateTime(t);
    if (back.Day != c.Day || back.Month != c.Month || back.Year != c.Year) {
        return std::nullopt;
    }
    return t;
}

// current points into List and would dangle after a push_back. It is set again right after each
// push_back, so it always names the newest section.
int TGeneralList::Load(std::string_view text) {
    Clear();
    TGlobalLogSegment* current = nullptr;
    int keyLines = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The last line needs no LF. In that case end is text.size(), and pos = end + 1 moves past
        // the end and stops the loop.
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            continue;
        }
        // The size must be at least 2, so "[]" starts a section with an empty ID. A lone "[" or
        // "]" is not a header and is taken as a key line.
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            // Appended even when an earlier section has this ID: the file keeps both, and
            // the first one stays the one that is found.
            const std::string_view id = CutTo(line.substr(1, line.size() - 2), 30);
            TGlobalLogSegment entry{};
            entry.ID.Assign(id);
            List.push_back(entry);
            Index.emplace(std::string(id), List.size() - 1);
            current = &List.back();
            keyLines = 0;
            continue;
        }
        // keyLines counts every non-blank line after the header, valid or not. With one bad line
        // among the first eight, a ninth line with a good key is still ignored.
        if (current == nullptr || keyLines >= 8) {
            continue;
        }
        ++keyLines;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        // The split is at the first '=', so a value may contain '=': "Note #1=a=b" stores "a=b".
        const int key = KeyIndex(line.substr(0, equals));
        const std::string_view value = line.substr(equals + 1);
        WithField(*current, key, [&](auto& field) { field.Assign(value); });
    }
    return static_cast<int>(List.size());
}

bool TGeneralList::Write(std::string_view id, std::string_view key, std::string_view value) {
    const std::size_t at = FindOrAppend(id);
    const int k = KeyIndex(key);
    if (k < 0) {
        return false;
    }
    WithField(List[at], k, [&](auto& field) { field.Assign(value); });
    return true;
}

std::string TGeneralList::Serialize() const {
    std::string out;
    // The reserve is only a size hint. Entries longer than this still append normally.
    out.reserve(List.size() * 320);
    for (const TGlobalLogSegment& entry : List) {
        AppendEntry(out, entry);
    }
    return out;
}

std::string TGeneralList::Serialize(const std::vector<std::size_t>& which) const {
    std::string out;
    // Indexes at or past List.size() are skipped instead of read. The others are written in the
    // order given.
    for (const std::size_t at : which) {
        if (at < List.size()) {
            AppendEntry(out, List[at]);
        }
    }
    return out;
}

std::vector<std::size_t> TGeneralList::Aged(const std::unordered_set<std::string>& listed,
                                            TDateTime before) const {
    std::vector<std::size_t> aged;
    for (std::size_t at = 0; at < List.size(); ++at) {
        const TGlobalLogSegment& entry = List[at];
        // The set is searched with the stored ID, which is at most 30 bytes. A longer ID in listed
        // therefore never matches.
        if (listed.contains(std::string(entry.ID.View()))) {
            continue;
        }
        const auto connect = DateTimeFromText(entry.Connect.View());
        const auto disconnect = DateTimeFromText(entry.Disconnect.View());
        if (!connect || !disconnect) {
            continue;
        }
        // Date zero is "never": a gateway that never connected has no age to count from.
        const TDateTime last = std::max(*connect, *disconnect);
        // Any value not above zero counts as never. With Connect 01.01.2020 and Disconnect
        // 02.01.2020, the later one, 02.01.2020, is compared with before.
        if (last > 0 && last < before) {
            aged.push_back(at);
        }
    }
    return aged;
}

// A single cursor into which moves forward in step with at, so which must be strictly increasing.
// An out-of-order or repeated index leaves that entry and every later listed one in place.
void TGeneralList::Remove(const std::vector<std::size_t>& which) {
    std::vector<TGlobalLogSegment> kept;
    kept.reserve(List.size());
    std::size_t next = 0;
    for (std::size_t at = 0; at < List.size(); ++at) {
        if (next < which.size() && which[next] == at) {
            ++next;
            continue;
        }
        kept.push_back(List[at]);
    }
    List = std::move(kept);
    // The whole Index is rebuilt because every entry after a removed one moves down.
    Index.clear();
    for (std::size_t at = 0; at < List.size(); ++at) {
        // The first entry with an ID stays the one found.
        Index.try_emplace(std::string(List[at].ID.View()), at);
    }
}

// Lines end in CR LF, and Load drops the CR. Every text therefore reads back as written, except
// that CR or LF inside a field comes back as a space.
void TGeneralList::AppendEntry(std::string& out, const TGlobalLogSegment& entry) {
    out += '[';
    AppendLineText(out, entry.ID.View());
    out += "]\r\n";
    const std::string_view values[8] = {entry.IMEI.View(),      entry.RSSI.View(),
                                        entry.Connect.View(),   entry.Disconnect.View(),
                                        entry.InTraffic.View(), entry.OutTraffic.View(),
                                        entry.Note1.View(),     entry.Note2.View()};
    for (int k = 0; k < 8; ++k) {
        out += GlobalLogKeys[k];
        out += '=';
        AppendLineText(out, values[k]);
        out += "\r\n";
    }
}

const TGlobalLogSegment* TGeneralList::Find(std::string_view id) const {
    // The ID is cut to 30 bytes as FindOrAppend does, so a longer ID finds the entry stored under
    // its first 30 bytes.
    const auto at = Index.find(std::string(CutTo(id, 30)));
    return at == Index.end() ? nullptr : &List[at->second];
}

void TGeneralList::Clear() {
    List.clear();
    Index.clear();
}

std::size_t TGeneralList::FindOrAppend(std::string_view id) {
    // Stored IDs are cut to 30 bytes, so the lookup must be too, or a longer ID would
    // never be found and would append a new entry on every call.
    const std::string key(CutTo(id, 30));
    // The new entry's index is List.size(). This holds because the push_back below runs right
    // after it, with nothing in between.
    const auto [at, inserted] = Index.try_emplace(key, List.size());
    if (inserted) {
        TGlobalLogSegment entry{};
        entry.ID.Assign(key);
        List.push_back(entry);
    }
    return at->second;
}

int OpenGlobalLog(const std::filesystem::path& fileName) {
    // The file is read before the lock is taken, so a slow read does not hold up WriteGlobalLog.
    // On -1 the list is left as it was.
    const auto text = ReadTextFile(fileName, GeneralListMaxBytes);
    if (!text) {
        return -1;
    }
    std::lock_guard lock(GlobalLogLock);
    return GlobalLog.Load(*text);
}

bool WriteGlobalLog(std::string_view id, std::string_view key, std::string_view value) {
    std::lock_guard lock(GlobalLogLock);
    return GlobalLog.Write(id, key, value);
}

// The text is built under the lock and written after the lock is released. Writers are then not
// held up by the disk while the file is replaced.
bool CloseGlobalLog(const std::filesystem::path& fileName) {
    std::string text;
    {
        std::lock_guard lock(GlobalLogLock);
        text = GlobalLog.Serialize();
    }
    return WriteFileAtomic(fileName, text);
}

int RetireAgedGlobalLog(const std::unordered_set<std::string>& listed, TDateTime before,
                        const std::filesystem::path& oldFile) {
    // The lock is held through the append. No other call can change the list between Aged and
    // Remove, whose indexes must still name the same entries.
    std::lock_guard lock(GlobalLogLock);
    const std::vector<std::size_t> aged = GlobalLog.Aged(listed, before);
    if (aged.empty()) {
        return 0;
    }
    // Written before the sections leave the list, so that a failed write loses nothing.
    if (!AppendToFileRotated(oldFile, GlobalLog.Serialize(aged), GeneralListOldLimit)) {
        return -1;
    }
    GlobalLog.Remove(aged);
    return static_cast<int>(aged.size());
}

TGeneralList GlobalLogSnapshot() {
    std::lock_guard lock(GlobalLogLock);
    // Returns a copy made while the lock is held, so the caller can read it without the lock.
    return GlobalLog;
}

void ResetGlobalLog() {
    std::lock_guard lock(GlobalLogLock);
    GlobalLog.Clear();
}

std::filesystem::path GeneralListFile() {
    return Paths().Join("GeneralList.ini");
}

std::filesystem::path GeneralListOldFile() {
    return Paths().Join("GeneralList.old.ini");
}

std::filesystem::path GeneralListWorkingFile() {
    return Paths().Join("Temp/GeneralList.ini");
}

int StartGeneralList() {
    const std::filesystem::path working = GeneralListWorkingFile();
    std::error_code error;
    // Errors from create_directories and exists go into error and are not reported. If exists
    // fails, no copy is made and OpenGlobalLog loads whatever working copy is already there, or
    // returns -1.
    std::filesystem::create_directories(working.parent_path(), error);
    if (std::filesystem::exists(GeneralListFile(), error)) {
        // The copy's result is not checked. After a failed copy the older working copy, if any, is
        // loaded as if nothing happened.
        CopyFileAtomic(GeneralListFile(), working);
    }
    return OpenGlobalLog(working);
}

bool CopyFileAtomic(const std::filesystem::path& source, const std::filesystem::path& destination,
                    std::size_t maxBytes) {
    // The write is attempted only when the read gave bytes. The read uses the same size limit as
    // OpenGlobalLog by default.
    const auto bytes = ReadWholeFile(source, maxBytes);
    return bytes && WriteFileAtomic(destination, *bytes);
}

} // namespace vexa
