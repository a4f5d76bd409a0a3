/*
 * Loads and saves the main window's state, size, position and grid column widths in the "Main"
 * section of an INI file. Every key is read through ReadChecked, which yields nothing for a
 * missing, unparsable or out-of-range value, and the caller keeps the TWindowState default. Width
 * and height, and left and top, are taken only as pairs. Writing opens the existing file so that
 * its other keys survive, then saves it with SaveAs.
 */
#include "server/ui/window_state.h"

#include "platform/ini_file.h"

#include <optional>
#include <string>

namespace vexa {

namespace {

constexpr const char* Section = "Main";
constexpr int MinSize = 100;
constexpr int MaxSize = 16384;
constexpr int MaxPosition = 16384;

// Bounds are inclusive: for the size, 100 and 16384 pass and 99 fails.
std::optional<int> ReadChecked(const TIniFile& ini, const char* key, int low, int high) {
    if (!ini.ValueExists(Section, key)) {
        return std::nullopt;
    }
    const auto value = ParseInt32Text(ini.ReadString(Section, key, ""));
    if (!value || *value < low || *value > high) {
        return std::nullopt;
    }
    return *value;
}

std::string ColumnKey(int column) {
    return "ColWidth" + std::to_string(column);
}

} // namespace

// A file that does not load gives the all-default state.
TWindowState ReadWindowState(const std::filesystem::path& file) {
    const TIniFile ini(file);
    return ini.Loaded() ? ReadWindowState(ini) : TWindowState{};
}

TWindowState ReadWindowState(const TIniFile& ini) {
    TWindowState state;
    state.State = ReadChecked(ini, "State", 0, 2).value_or(0);
    const auto width = ReadChecked(ini, "Width", MinSize, MaxSize);
    const auto height = ReadChecked(ini, "Height", MinSize, MaxSize);
    // Both values are needed: a stored width without a height leaves 1024x768.
    if (width && height) {
        state.Width = *width;
        state.Height = *height;
    }
    const auto left = ReadChecked(ini, "Left", -MaxPosition, MaxPosition);
    const auto top = ReadChecked(ini, "Top", -MaxPosition, MaxPosition);
    if (left && top) {
        state.HasPosition = true;
        state.Left = *left;
        state.Top = *top;
    }
    // A bad width reads as 0, which WriteWindowState then skips because it is below
    // MinColumnWidth.
    for (int column = 0; column < TWindowState::ColumnCount; ++column) {
        const std::string key = ColumnKey(column);
        state.ColumnWidths[static_cast<std::size_t>(column)] =
            ReadChecked(ini, key.c_str(), TWindowState::MinColumnWidth,
                        TWindowState::MaxColumnWidth)
                .value_or(0);
    }
    return state;
}

bool WriteWindowState(const std::filesystem::path& file, const TWindowState& state) {
    TIniFile ini(file);
    ini.WriteInteger(Section, "State", state.State);
    // For state 1 the geometry keys already in the file stay as they were.
    if (state.State != 1) {
        ini.WriteInteger(Section, "Height", state.Height);
        ini.WriteInteger(Section, "Width", state.Width);
        ini.WriteInteger(Section, "Left", state.Left);
        ini.WriteInteger(Section, "Top", state.Top);
    }
    for (int column = 0; column < TWindowState::ColumnCount; ++column) {
        const int width = state.ColumnWidths[static_cast<std::size_t>(column)];
        if (width >= TWindowState::MinColumnWidth && width <= TWindowState::MaxColumnWidth) {
            ini.WriteInteger(Section, ColumnKey(column).c_str(), width);
        }
    }
    // The result of SaveAs is what the caller gets.
    return ini.SaveAs(file);
}

} // namespace vexa
