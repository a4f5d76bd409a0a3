// Process-wide flags and counters shared by the worker threads and the main loop. Each is
// atomic (or a real mutex): two threads test-and-set them, and a plain flag would race.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vexa {

// A table changed: the display tick redraws and clears it.
extern std::atomic<bool> TabChanged;
// Bytes from gateways / from clients since the status bar last showed them.
extern std::atomic<std::uint32_t> BytesIn;
extern std::atomic<std::uint32_t> BytesOut;
// The same since the process started, never reset (the metrics endpoint's counters).
extern std::atomic<std::uint64_t> BytesInTotal;
extern std::atomic<std::uint64_t> BytesOutTotal;
inline void CountBytesIn(std::uint32_t n) {
    BytesIn.fetch_add(n, std::memory_order_relaxed);
    BytesInTotal.fetch_add(n, std::memory_order_relaxed);
}
inline void CountBytesOut(std::uint32_t n) {
    BytesOut.fetch_add(n, std::memory_order_relaxed);
    BytesOutTotal.fetch_add(n, std::memory_order_relaxed);
}
// Connections a listener could not take (no descriptor or no free slot), and silent pending
// connections closed to make room during a storm.
extern std::atomic<std::uint64_t> AcceptsRefused;
extern std::atomic<std::uint64_t> PendingClosed;
// The TLS client port: handshakes that failed or did not end in time, clients that came
// through one and were handed to the relay, and those whose connection is open now.
extern std::atomic<std::uint64_t> TlsHandshakesFailed;
extern std::atomic<std::uint64_t> TlsClientsAccepted;
extern std::atomic<std::int64_t> TlsClientsOpen;
// Set while the monthly backup runs; every worker idles meanwhile.
extern std::atomic<bool> BackupPause;
// Counts changes of the rows that the port threads follow: a gateway comes or goes (Use),
// channel ports are set or closed, a fixed-port row or its slot appears or goes. Those
// threads rescan the rows when it moves instead of on every pass, so that an idle server
// with a long list does not walk the whole table several times a second.
extern std::atomic<std::uint32_t> RowStateEpoch;
inline void NoteRowStates() {
    RowStateEpoch.fetch_add(1, std::memory_order_release);
}
// Set while a synchronisation pass runs; sorting the list is refused meanwhile.
extern std::atomic<bool> SyncBusy;
// Held around every send to a gateway and every write of the data log.
extern std::mutex SendLock;

// Seconds: first deadline of a newly accepted gateway connection.
inline constexpr int GateTimeOut = 60;

} // namespace vexa
