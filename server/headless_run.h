// The headless server's life: settings, languages, status, and the settings reload, until
// a stop signal arrives.
#pragma once

#include "platform/stop_signal.h"

namespace vexa {

// Returns the process exit code.
int RunHeadless(TStopSignal& stop);

} // namespace vexa
