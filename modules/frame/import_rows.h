// What the import modules make of a sheet, without a window: the lines of the configuration
// import (a name and a server and channel port per line, taken from rows whose second cell
// carries the port marker) and of the notes import (a gateway number with a description and
// a note), and the texts they show. The first sheet row holds the column titles; data rows
// follow it. Texts are UTF-8.
#pragma once

#include "modules/frame/module_texts.h"
#include "modules/frame/spreadsheet.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

// Blanks and control characters off both ends.
std::string TrimText(std::string_view text);
// The integer value of a field, 0 when it is not a whole number (or too big for a port).
int FieldNumber(std::string_view text);

// The markers of the port text, from the module's messages 2, 3 and 4.
struct TPortMarkers {
    std::string Taken;     // a row is taken when its second cell holds this
    std::string Separator; // stands between the server port and the channel port
    std::string Removed;   // removed wherever it appears
};
TPortMarkers PortMarkersOf(const TModuleTexts& texts);

struct TPortLine {
    int Number = 0;
    std::string Name;        // first cell, trimmed
    std::string ServerPort;  // the port text before the separator
    std::string ChannelPort; // at most 5 characters after it
};

// The server and channel port of a port text: every separator becomes ":", every removed
// text and every blank goes; the server port is what stands before the first ":", the channel
// port at most 5 characters after it. A text without a separator is a server port alone.
std::pair<std::string, std::string> SplitPortText(std::string_view text,
                                                  const TPortMarkers& markers);
// The lines of a sheet, numbered from 1. An empty marker takes no row.
std::vector<TPortLine> ReadPortLines(const TSheet& sheet, const TPortMarkers& markers);
// Column "Состояние" after the check: "OK" for 0, messages 12 to 16 for 1 to 5, 17 for any
// other answer.
std::string CheckResultText(int code, const TModuleTexts& texts);

// A line of the notes import: running number, gateway number, identification, description,
// note, each trimmed.
using TNotesLine = std::array<std::string, 5>;
// The lines of a sheet: every row whose second cell does not hold skipMarker (an empty one
// skips nothing). Without any, one line numbered 1 with nothing else in it, as the grid
// keeps its pending line.
std::vector<TNotesLine> ReadNotesLines(const TSheet& sheet, std::string_view skipMarker);
// A gateway number in hexadecimal digits (either case), as the server's grid shows it; 0
// when it is not one.
std::int64_t GatewayNumberOf(std::string_view text);

} // namespace vexa
