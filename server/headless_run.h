// The headless server: the main loop with the server's life on it, until Exit or a stop
// signal, then a new run of the program when Restart asked for one.
#pragma once

#include "platform/stop_signal.h"

#include <string>
#include <vector>

namespace vexa {

// arguments: the command line's positional arguments ("RESTART", "1"). Returns the process
// exit code; restartWith receives the arguments of the next run when Restart was chosen. A
// reload signal applies the settings file as the settings dialog's OK would.
int RunHeadless(TStopSignal& stop, TReloadSignal& reload, const std::vector<std::string>& arguments,
                std::vector<std::string>& restartWith);

} // namespace vexa
