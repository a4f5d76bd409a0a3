// Feeds arbitrary bytes as "settings.ini" to the window-state reader. Whatever the file
// holds, the window gets a state it can be shown in, and grid columns it can be used with:
// the ranges below are what the reader promises.
#include "platform/ini_file.h"
#include "server/ui/window_state.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexa;
    TIniFile ini;
    ini.LoadFromText(std::string_view(reinterpret_cast<const char*>(data), size));
    const TWindowState state = ReadWindowState(ini);
    const auto within = [](int value, int low, int high) { return value >= low && value <= high; };
    const bool shown = within(state.State, 0, 2) && within(state.Width, 100, 16384) &&
                       within(state.Height, 100, 16384) &&
                       (!state.HasPosition ||
                        (within(state.Left, -16384, 16384) && within(state.Top, -16384, 16384)));
    // A column is either at its default (0) or at a width it can be shown and grabbed at.
    bool columnsUsable = true;
    for (int width : state.ColumnWidths) {
        columnsUsable = columnsUsable && (width == 0 || within(width, TWindowState::MinColumnWidth,
                                                               TWindowState::MaxColumnWidth));
    }
    if (!shown || !columnsUsable) {
        __builtin_trap();
    }
    return 0;
}
