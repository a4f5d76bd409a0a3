// The main window's place on the screen between runs: "settings.ini" in the installation
// folder, section "Main". Plain C++ with no Qt. Reading never fails: a missing, damaged or
// implausible file gives the defaults; writing replaces the file in one rename.
#pragma once

#include <array>
#include <filesystem>

namespace vexa {

class TIniFile;

inline constexpr const char* WindowStateFileName = "settings.ini";

struct TWindowState {
    static constexpr int DefaultWidth = 1024;
    static constexpr int DefaultHeight = 768;
    static constexpr int ColumnCount = 22;
    static constexpr int MinColumnWidth = 10;
    static constexpr int MaxColumnWidth = 4000;

    // "State": 0 normal, 1 minimised, 2 maximised. Only 2 is restored as such.
    int State = 0;
    int Width = DefaultWidth;
    int Height = DefaultHeight;
    // Without a stored position the window is centred on the screen.
    bool HasPosition = false;
    int Left = 0;
    int Top = 0;
    // The grid's column widths ("ColWidth0".."ColWidth21"); 0 = the column's default.
    std::array<int, ColumnCount> ColumnWidths{};

    bool Maximised() const { return State == 2; }
    bool operator==(const TWindowState&) const = default;
};

// Sizes outside 100..16384 pixels, positions outside -16384..16384 and states outside 0..2
// are damage: the size (or position, or state) falls back to its default; so does a column
// width outside MinColumnWidth..MaxColumnWidth, each column on its own.
TWindowState ReadWindowState(const std::filesystem::path& file);
TWindowState ReadWindowState(const TIniFile& ini);

// Writes State always, and the size and position unless the window is minimised (a
// minimised window's geometry means nothing); the column widths that are set always; keys
// already in the file are kept. False when the file could not be written.
bool WriteWindowState(const std::filesystem::path& file, const TWindowState& state);

} // namespace vexa
