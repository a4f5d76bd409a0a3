// The general list: one section per gateway that ever stood in the gateway list, kept in
// memory and in "GeneralList.ini". Sections are never reordered, and removed only when
// retired to "GeneralList.old.ini" a year after their gateway left the list; loading a
// damaged or hand-edited file must never crash, overrun or invent a section.
#pragma once

#include "platform/datetime.h"
#include "platform/short_string.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vexa {

// One section of the list. Texts are code page 1251 bytes, cut to their capacity.
struct TGlobalLogSegment {
    TShortString<30> ID;
    TShortString<30> IMEI;
    TShortString<30> RSSI;
    TShortString<30> Connect;
    TShortString<30> Disconnect;
    TShortString<30> InTraffic;
    TShortString<30> OutTraffic;
    TShortString<20> Note1;
    TShortString<100> Note2;
};

// The key lines of a section, in file order; key k selects field k + 1 of the segment.
inline constexpr std::string_view GlobalLogKeys[8] = {
    "IMEI", "RSSI", "Connect", "Disconnect", "In traffic", "Out traffic", "Note #1", "Note #2"};

// Files bigger than this are refused as unreadable instead of being read into memory.
inline constexpr std::size_t GeneralListMaxBytes = 256u << 20;

// A section of a gateway that is no longer in the gateway list stays this many days after
// its last connection or disconnection; then the writer moves it to "GeneralList.old.ini".
// That file keeps the retired sections in the same layout, and is moved to
// "GeneralList.old.ini.1" (replacing the older one) before it would grow past
// GeneralListOldLimit.
inline constexpr int GeneralListKeepDays = 366;
inline constexpr std::int64_t GeneralListOldLimit = 16 << 20;

// "dd.MM.yyyy HH:mm:ss"; a time of day of exactly 00:00:00 gives the date alone, so a
// zero date (a gateway that never connected) reads "30.12.1899".
std::string DateTimeText(TDateTime t);
// The section name of a gateway: IDD as at least 8 upper-case hexadecimal digits (a
// negative number shows its 16-digit two's complement).
std::string GlobalLogID(std::int64_t idd);
// The time a DateTimeText reads as. Contract: accepts any bytes; only "dd.MM.yyyy" or
// "dd.MM.yyyy HH:mm:ss" with a real calendar date and time give a value.
std::optional<TDateTime> DateTimeFromText(std::string_view text);

// The list itself. Not thread-safe on its own: the process-wide list below wraps it.
class TGeneralList {
  public:
    // Parses text in the file layout, replacing the whole list. Contract: accepts any
    // bytes. Lines end at LF, one CR before it is dropped. A line "[...]" starts a section
    // (its ID is the text between, cut to 30 bytes). Up to eight non-blank lines after it
    // are key lines, split at their first "="; keys match exactly (case matters), values
    // are cut to the field's capacity. Blank lines are ignored and do not count; a line
    // without "=" and an unknown key count as one of the eight but store nothing; further
    // lines up to the next section, and text before the first section, are ignored.
    // Returns the number of entries.
    int Load(std::string_view text);

    // Sets one field of the first entry with this ID (cut to 30 bytes), appending an
    // entry when there is none. False, after any append, when key is not one of the eight
    // keys (exact case).
    bool Write(std::string_view id, std::string_view key, std::string_view value);

    // The whole list in the file layout: nine CR LF lines per entry. CR and LF inside a
    // text cannot be stored in a line, so each is written as a space.
    std::string Serialize() const;

    // The entries, in order, whose ID is not in listed and whose later one of Connect and
    // Disconnect lies before `before`. An entry with a date that cannot be read is never
    // among them (a hand-edited section is not the writer's to judge), nor one whose dates
    // are both zero (a gateway that never connected has no age).
    std::vector<std::size_t> Aged(const std::unordered_set<std::string>& listed,
                                  TDateTime before) const;
    // The given entries (indexes in increasing order) in the file layout.
    std::string Serialize(const std::vector<std::size_t>& which) const;
    // Removes the given entries (indexes in increasing order); the rest keep their order.
    void Remove(const std::vector<std::size_t>& which);

    const std::vector<TGlobalLogSegment>& Entries() const { return List; }
    // The first entry with this ID, or nullptr.
    const TGlobalLogSegment* Find(std::string_view id) const;
    void Clear();

  private:
    std::size_t FindOrAppend(std::string_view id);
    static void AppendEntry(std::string& out, const TGlobalLogSegment& entry);

    std::vector<TGlobalLogSegment> List;
    // ID -> index of the first entry with it: the writer looks up tens of thousands of
    // sections once a minute.
    std::unordered_map<std::string, std::size_t> Index;
};

// --- The process-wide list (start-up and the writer thread) ---------------------------

// Loads a file into the list; the number of entries, or -1 (list unchanged) when the file
// does not exist, cannot be read or is bigger than GeneralListMaxBytes.
int OpenGlobalLog(const std::filesystem::path& fileName);
// As TGeneralList::Write on the process-wide list.
bool WriteGlobalLog(std::string_view id, std::string_view key, std::string_view value);
// Writes the whole list to the file through "file.new", fsync and rename, so the file is
// never torn; false when that failed (the old file is then untouched).
bool CloseGlobalLog(const std::filesystem::path& fileName);
// Moves the aged sections (TGeneralList::Aged) of the process-wide list to the end of
// oldFile, rotated at GeneralListOldLimit, and only when that append succeeded removes them
// from the list. Returns how many were moved; -1 when the append failed (nothing removed).
int RetireAgedGlobalLog(const std::unordered_set<std::string>& listed, TDateTime before,
                        const std::filesystem::path& oldFile);
// A copy of the process-wide list (tests, diagnostics).
TGeneralList GlobalLogSnapshot();
// Empties the process-wide list (tests).
void ResetGlobalLog();

// "GeneralList.ini" in the installation folder and its working copy in "Temp"; the
// retired sections in "GeneralList.old.ini" beside it.
std::filesystem::path GeneralListFile();
std::filesystem::path GeneralListOldFile();
std::filesystem::path GeneralListWorkingFile();

// Start-up: copies "GeneralList.ini" over the working copy (a missing file leaves an older
// working copy in place), then loads the working copy. Returns what OpenGlobalLog returns.
int StartGeneralList();

// Replaces destination with a copy of source through "destination.new", fsync and rename.
bool CopyFileAtomic(const std::filesystem::path& source, const std::filesystem::path& destination,
                    std::size_t maxBytes = GeneralListMaxBytes);

} // namespace vexa
