/*
 * Puts one gateway slot in the state identification leaves, all under the tables guard, with a
 * 120-second timeout kept both as seconds and as a deadline in days.
 */
#include "tests/support/served_slot.h"

#include "platform/clock.h"
#include "platform/datetime.h"
#include "server/tables/tables.h"

#include <cstddef>

namespace vexa::test_support {

void ServeGatewaySlot(int slot, std::int64_t idd, int ver, int fd) {
    TTablesGuard guard;
    SetInSocket(slot, fd);
    TSocketsIn& gate = SocketsIn[static_cast<std::size_t>(slot)];
    gate.Use = true;
    gate.IDD = idd;
    gate.Ver = ver;
    gate.TimeOutSec = 120;
    gate.TimeOut = Now() + SecondsToDays(120);
    NoteInIDD(slot, idd);
}

} // namespace vexa::test_support
