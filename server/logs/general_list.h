// The general list: one section per gateway that ever stood in the gateway list, kept in
// memory and in "GeneralList.ini". Sections are never removed or reordered; loading a
// damaged or hand-edited file must never crash, overrun or invent a section.
#pragma once

#include "platform/datetime.h"
#include "platform/short_string.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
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

// "dd.MM.yyyy HH:mm:ss"; a time of day of exactly 00:00:00 gives the date alone, so a
// zero date (a gateway that never connected) reads "30.12.1899".
std::string DateTimeText(TDateTime t);
// The section name of a gateway: IDD as at least 8 upper-case hexadecimal digits (a
// negative number shows its 16-digit two's complement).
std::string GlobalLogID(std::int64_t idd);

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

    const std::vector<TGlobalLogSegment>& Entries() const { return List; }
    // The first entry with this ID, or nullptr.
    const TGlobalLogSegment* Find(std::string_view id) const;
    void Clear();

  private:
    std::size_t FindOrAppend(std::string_view id);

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
// A copy of the process-wide list (tests, diagnostics).
TGeneralList GlobalLogSnapshot();
// Empties the process-wide list (tests).
void ResetGlobalLog();

// "GeneralList.ini" in the installation folder and its working copy in "Temp".
std::filesystem::path GeneralListFile();
std::filesystem::path GeneralListWorkingFile();

// Start-up: copies "GeneralList.ini" over the working copy (a missing file leaves an older
// working copy in place), then loads the working copy. Returns what OpenGlobalLog returns.
int StartGeneralList();

// Replaces destination with a copy of source through "destination.new", fsync and rename.
bool CopyFileAtomic(const std::filesystem::path& source, const std::filesystem::path& destination,
                    std::size_t maxBytes = GeneralListMaxBytes);

} // namespace vexa
