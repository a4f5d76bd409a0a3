// Cell values as the modules see them, whichever format they came from: one rule for
// numbers and dates, so a workbook reads alike whatever program wrote it.
#include "modules/frame/workbook_cells.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace vexa {

std::string NumberText(double value) {
    if (!std::isfinite(value)) {
        return {};
    }
    char text[64];
    // Ports and counts come as numbers: "20000", not "20000.0".
    if (value == std::trunc(value) && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", value);
    } else {
        std::snprintf(text, sizeof text, "%.15g", value);
    }
    return text;
}

std::string DateTimeText(int year, int month, int day, int hour, int minute, int second,
                         bool hasDate) {
    char text[64];
    if (!hasDate) {
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", hour, minute, second);
    } else if (hour == 0 && minute == 0 && second == 0) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    } else {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour,
                      minute, second);
    }
    return text;
}

std::string DateText(double serial) {
    // Days 1..9999 years cover; anything else is no date a sheet means.
    constexpr double MaxSerial = 2958466; // 10000-01-01
    if (!std::isfinite(serial) || serial < 0 || serial >= MaxSerial) {
        return NumberText(serial);
    }
    // Rounded to the second: 0.999999 of a day is the next midnight, not 23:59:59.999.
    const auto seconds = static_cast<std::int64_t>(std::llround(serial * 86400.0));
    const std::int64_t days = seconds / 86400;
    const std::int64_t inDay = seconds % 86400;
    using namespace std::chrono;
    const year_month_day date{sys_days{year{1899} / December / 30} + std::chrono::days{days}};
    const int hour = static_cast<int>(inDay / 3600);
    const int minute = static_cast<int>(inDay / 60 % 60);
    const int second = static_cast<int>(inDay % 60);
    return DateTimeText(static_cast<int>(date.year()), static_cast<int>(unsigned(date.month())),
                        static_cast<int>(unsigned(date.day())), hour, minute, second, serial >= 1);
}

bool IsDateFormat(int formatId, std::string_view formatCode) {
    // The built-in formats that show dates and times (the codes are not in the file).
    if ((formatId >= 14 && formatId <= 22) || (formatId >= 27 && formatId <= 36) ||
        (formatId >= 45 && formatId <= 47) || (formatId >= 50 && formatId <= 58)) {
        return true;
    }
    bool quoted = false;
    for (std::size_t i = 0; i < formatCode.size(); ++i) {
        const char c = formatCode[i];
        if (quoted) {
            quoted = c != '"';
            continue;
        }
        switch (c) {
        case '"':
            quoted = true;
            break;
        case '\\':
        case '_':
        case '*':
            ++i; // the next character is shown as it is, or is padding
            break;
        case '[': {
            // "[Red]", "[$-419]" say how, not what; "[h]", "[mm]", "[ss]" are elapsed time.
            const std::size_t end = formatCode.find(']', i);
            const std::string_view inside =
                formatCode.substr(i + 1, end == std::string_view::npos ? 0 : end - i - 1);
            if (!inside.empty() && std::all_of(inside.begin(), inside.end(), [](char k) {
                    const char lower =
                        static_cast<char>(std::tolower(static_cast<unsigned char>(k)));
                    return lower == 'h' || lower == 'm' || lower == 's';
                })) {
                return true;
            }
            if (end == std::string_view::npos) {
                return false;
            }
            i = end;
            break;
        }
        case ';':
            // The first section decides: the others are for negative numbers and texts.
            return false;
        default:
            switch (std::tolower(static_cast<unsigned char>(c))) {
            case 'd':
            case 'm':
            case 'y':
            case 'h':
            case 's':
                return true;
            default:
                break;
            }
        }
    }
    return false;
}

void TSheetFill::Put(std::int64_t row, std::int64_t column, std::string text) {
    if (text.empty()) {
        return;
    }
    ++Seen;
    if (row < 0 || row >= MaxSheetRows || column < 0 ||
        column >= static_cast<std::int64_t>(MaxColumns)) {
        ++Beyond;
        return;
    }
    auto& rows = Sheet.Rows;
    if (rows.size() <= static_cast<std::size_t>(row)) {
        rows.resize(static_cast<std::size_t>(row) + 1);
    }
    auto& cells = rows[static_cast<std::size_t>(row)];
    if (cells.size() <= static_cast<std::size_t>(column)) {
        cells.resize(static_cast<std::size_t>(column) + 1);
    }
    cells[static_cast<std::size_t>(column)] = std::move(text);
}

void TSheetFill::Finish() {
    auto& rows = Sheet.Rows;
    while (!rows.empty() && std::all_of(rows.back().begin(), rows.back().end(),
                                        [](const std::string& cell) { return cell.empty(); })) {
        rows.pop_back();
    }
    if (rows.empty() && Seen > 0 && Sheet.Fault == TSheetFault::None) {
        Sheet.Fault = Beyond == Seen ? TSheetFault::BeyondColumns : TSheetFault::CellsUnreadable;
    }
}

} // namespace vexa
