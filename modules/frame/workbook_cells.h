// What the reader process's format readers share: a cell's value as the text the modules
// see, and a sheet filled within the limits. Plain C++ without the spreadsheet libraries.
#pragma once

#include "modules/frame/spreadsheet.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vexa {

// A number cell's text: whole numbers without a fraction ("20000"), others with up to 15
// significant digits; nothing for infinities and NaN.
std::string NumberText(double value);

// A date or time as text: "YYYY-MM-DD" for a date alone, "YYYY-MM-DD HH:MM:SS" with a time
// of day, "HH:MM:SS" for a time of day alone.
std::string DateTimeText(int year, int month, int day, int hour, int minute, int second,
                         bool hasDate);
// A spreadsheet date serial (days since 1899-12-30, the time of day as the fraction; a
// serial below 1 is a time of day alone) as DateTimeText; a serial outside years 1..9999
// is written as a number.
std::string DateText(double serial);

// Whether a number format shows a date or a time: one of the built-in date formats, or a
// format code with day, month, year, hour or second fields outside quoted text.
bool IsDateFormat(int formatId, std::string_view formatCode);

// Fills a sheet as its reader meets cells, and tells at the end why it gave no row.
class TSheetFill {
  public:
    explicit TSheetFill(TSheet& sheet) : Sheet(sheet) {}
    // A cell that holds something: kept within MaxSheetRows and MaxColumns, counted either
    // way. An empty text holds nothing.
    void Put(std::int64_t row, std::int64_t column, std::string text);
    // A cell that holds something the reader could not turn into text.
    void Unreadable() { ++Seen; }
    const TSheet& Filled() const { return Sheet; }
    // Drops trailing empty rows and, when nothing is left of cells the file held, sets the
    // sheet's fault.
    void Finish();

  private:
    TSheet& Sheet;
    std::uint64_t Seen = 0;
    std::uint64_t Beyond = 0;
};

} // namespace vexa
