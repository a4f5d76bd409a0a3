/*
 * Defines the process-wide atomic flags and counters declared in the header, each starting at zero
 * or false, and the mutex held around gateway sends and data-log writes.
 */
#include "server/tables/shared_flags.h"

namespace vexa {

std::atomic<bool> TabChanged{false};
std::atomic<std::uint32_t> RowStateEpoch{0};
std::atomic<std::uint32_t> BytesIn{0};
std::atomic<std::uint32_t> BytesOut{0};
std::atomic<std::uint64_t> BytesInTotal{0};
std::atomic<std::uint64_t> BytesOutTotal{0};
std::atomic<std::uint64_t> AcceptsRefused{0};
std::atomic<std::uint64_t> PendingClosed{0};
std::atomic<std::uint64_t> TlsHandshakesFailed{0};
std::atomic<std::uint64_t> TlsClientsAccepted{0};
std::atomic<std::int64_t> TlsClientsOpen{0};
std::atomic<bool> BackupPause{false};
std::atomic<bool> SyncBusy{false};
std::mutex SendLock;

} // namespace vexa
