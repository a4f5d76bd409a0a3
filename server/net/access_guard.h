// Who may connect, decided as early as it can be: a client-port peer outside ClientAllow is
// reset at accept, before anything is read; a service frame on the gateway port is refused
// when its sender is outside ServiceAllow or is serving a lock-out for wrong keys. Keeps
// the counts a metrics reader takes later. Never blocks: the accept and registration
// threads ask it on every connection.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace vexa {

// Counts since start (or since the last reset of the guard); any thread may read them.
struct TAccessCounts {
    std::uint64_t ClientRefused = 0;  // client-port connections outside ClientAllow
    std::uint64_t ServiceRefused = 0; // service frames outside ServiceAllow
    std::uint64_t LockedOut = 0;      // service frames from an address serving a lock-out
    std::uint64_t WrongKeys = 0;      // list and log requests with a wrong key
    std::uint64_t RefusedConnections() const { return ClientRefused + ServiceRefused + LockedOut; }
};

// Wrong keys per source address: WrongKeyLimit of them within WrongKeyWindow lock the
// address out for the lock time given with the last one. The table is bounded: when it is
// full, addresses that are neither locked nor recently wrong make way first.
class TWrongKeyLimiter {
  public:
    using TClock = std::chrono::steady_clock;
    static constexpr int WrongKeyLimit = 5;
    static constexpr std::chrono::seconds WrongKeyWindow{60};
    static constexpr std::size_t MaxAddresses = 4096;

    // True while the address is locked out.
    bool LockedOut(std::uint32_t address, TClock::time_point now);
    // Notes a wrong key; true when it starts a lock-out (the one moment worth telling).
    bool WrongKey(std::uint32_t address, TClock::time_point now, std::chrono::seconds lockFor);
    // A right key forgets the address's earlier mistakes.
    void RightKey(std::uint32_t address);
    void Reset();
    std::size_t Tracked() const;

  private:
    struct TEntry {
        std::array<TClock::time_point, WrongKeyLimit> Wrong{}; // the latest, oldest first
        int Count = 0;
        TClock::time_point LockedUntil{};
    };
    bool Idle(const TEntry& entry, TClock::time_point now) const;
    void MakeRoom(TClock::time_point now);

    mutable std::mutex Lock;
    std::unordered_map<std::uint32_t, TEntry> Entries;
};

class TAccessGuard {
  public:
    // Address in host byte order. Counts a refusal.
    bool AdmitClient(std::uint32_t address);
    enum class TServiceVerdict { Admitted, NotAllowed, LockedOut };
    TServiceVerdict
    AdmitService(std::uint32_t address,
                 TWrongKeyLimiter::TClock::time_point now = TWrongKeyLimiter::TClock::now());
    // A list or log request: true when the key is right. A wrong one is counted against the
    // address; `lockStarted` says whether it locked the address out just now.
    bool CheckKey(std::uint32_t address, bool right, bool& lockStarted,
                  TWrongKeyLimiter::TClock::time_point now = TWrongKeyLimiter::TClock::now());

    TAccessCounts Counts() const;
    // Tests: counts and lock-outs back to zero.
    void Reset();

  private:
    std::atomic<std::uint64_t> ClientRefused{0};
    std::atomic<std::uint64_t> ServiceRefused{0};
    std::atomic<std::uint64_t> LockedOutCount{0};
    std::atomic<std::uint64_t> WrongKeyCount{0};
    TWrongKeyLimiter Limiter;
};

// The server's one guard.
TAccessGuard& AccessGuard();

} // namespace vexa
