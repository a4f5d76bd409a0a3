// Feeds arbitrary bytes as "settings.ini" to the window-state reader. Whatever the file
// holds, the window gets a state it can be shown in: the ranges below are what the reader
// promises.
#include "platform/ini_file.h"
#include "server/ui/window_state.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void Require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexa;
    TIniFile ini;
    ini.LoadFromText(std::string_view(reinterpret_cast<const char*>(data), size));
    const TWindowState state = ReadWindowState(ini);
    Require(state.State >= 0 && state.State <= 2);
    Require(state.Width >= 100 && state.Width <= 16384);
    Require(state.Height >= 100 && state.Height <= 16384);
    Require(!state.HasPosition || (state.Left >= -16384 && state.Left <= 16384 &&
                                   state.Top >= -16384 && state.Top <= 16384));
    return 0;
}
