// The search for a free automatic channel port: the first port that no listener of the
// server wants yet. Reads RegTable, so the caller holds TablesLock.
#pragma once

#include <cstdint>

namespace vexa {

// Tries autoPortBegin..65535, then AutoPortNumber (setting)..autoPortBegin-1, and takes
// the first port that no row 1..Count() has as PortNum1 or PortNum2 or as its fixed server
// port, and that is none of ServerOwnPorts of the current settings. Port 0 is never a result: ports
// below 1 are not tried. Stores the result in LastAutoPort and returns it; when every port
// is taken, LastAutoPort := AutoPortNumber and 0 is returned. Caller holds TablesLock.
std::uint32_t FindFreePort(std::int64_t autoPortBegin);

} // namespace vexa
