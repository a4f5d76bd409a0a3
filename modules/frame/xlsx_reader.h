// The reader process's .xlsx reader: the package's own relationships, shared and inline
// strings, and the cell styles that make a number a date. Only VexaWorkbookReader links it.
#pragma once

#include "modules/frame/spreadsheet.h"

#include <cstdint>
#include <span>

namespace vexa {

// Reads a workbook package however its writer laid it out: relationship targets relative
// or absolute, part names in any letter case, strings shared or inline, cells with or
// without their places. A package that is not a zip, or lacks the workbook part, is a
// failure with a reason; a sheet part that is missing or damaged leaves that sheet empty
// with its fault set. Throws nothing.
TOpenResult ReadXlsx(std::span<const std::uint8_t> bytes);

} // namespace vexa
