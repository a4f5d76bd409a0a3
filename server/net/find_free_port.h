// The search for a free automatic channel port: the first port not yet used as channel
// port #1 by a row in use. Reads RegTable, so the caller holds TablesLock.
#pragma once

#include <cstdint>

namespace vexa {

// Tries autoPortBegin..65535, then AutoPortNumber (setting)..autoPortBegin-1, and takes
// the first port that no row 1..Count() has as PortNum1. Port 0 is never a result: ports
// below 1 are not tried. Stores the result in LastAutoPort and returns it; when every port
// is taken, LastAutoPort := AutoPortNumber and 0 is returned. Caller holds TablesLock.
std::uint32_t FindFreePort(std::int64_t autoPortBegin);

} // namespace vexa
