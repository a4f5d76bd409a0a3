// The windowed server: the same life as the headless runner, on a main loop that the Qt
// event loop drives, with the main window, splash, warning window and tray. SIGTERM and
// SIGINT end it as Exit does.
#pragma once

#include "platform/stop_signal.h"

#include <optional>
#include <string>
#include <vector>

namespace vexa {

// Runs the server with windows when a display can be used: DISPLAY or WAYLAND_DISPLAY set
// and a Qt GUI application created on it. Nothing (and nothing done) when no display can
// be used: the caller runs headless. Otherwise the process exit code; restartWith receives
// the arguments of the next run when Restart was chosen. argv as main received it. A reload
// signal applies the settings file as the settings dialog's OK would.
std::optional<int> RunWindowedIfPossible(int argc, char** argv, TStopSignal& stop,
                                         TReloadSignal& reload,
                                         const std::vector<std::string>& arguments,
                                         std::vector<std::string>& restartWith);

} // namespace vexa
