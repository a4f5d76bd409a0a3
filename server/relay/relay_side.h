// One kind of slot the relay loop serves: the gateway side (SocketsIn) or the client side
// (SocketsOut). A side holds the logic and the buffers; the loop owns the thread, the wait set,
// the hand-overs and the deadlines of both. Every call comes from the loop's thread with
// TablesLock held, except AfterServing and DeadlineRulesChanged (without it).
#pragma once

#include "platform/datetime.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa {

class TRelaySide {
  public:
    virtual ~TRelaySide() = default;

    virtual bool Holds(int slot, int fd) const = 0;
    virtual int DescriptorOf(int slot) const = 0;
    // Serves one ready slot; false when the loop is to stop watching it (freed, handed on,
    // or held back until its destination has room).
    virtual bool Serve(int slot, int fd) = 0;
    virtual void Failed(int slot) = 0;
    virtual bool Expire(int slot, TDateTime now) = 0;
    virtual TDateTime NextCheck(int slot) const = 0;
    virtual bool DeadlineRulesChanged() { return false; }
    virtual void AfterServing() {}

    // A table changed since the last call (TabChanged is set at the end of the pass).
    bool TakeChange() {
        const bool changed = Changed;
        Changed = false;
        return changed;
    }
    // For the next Serve: read at most this much (0: as much as one read takes).
    void LimitRead(std::size_t bytes) { ReadLimit = bytes; }
    // The last Serve read as much as it could, so more is likely waiting.
    bool TakeFullRead() {
        const bool full = FullRead;
        FullRead = false;
        return full;
    }
    // What the last Serve read (0 when it read nothing).
    std::size_t TakeReadBytes() {
        const std::size_t bytes = ReadBytes;
        ReadBytes = 0;
        return bytes;
    }

  protected:
    void NoteChange() { Changed = true; }
    // The part of a side's buffer the next read may fill.
    std::span<std::uint8_t> ReadSpan(std::span<std::uint8_t> buffer) const {
        return ReadLimit == 0 || ReadLimit >= buffer.size() ? buffer : buffer.first(ReadLimit);
    }
    void NoteRead(long bytes, std::size_t capacity) {
        ReadBytes = bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
        FullRead = ReadBytes > 0 && ReadBytes >= capacity;
    }

  private:
    bool Changed = false;
    bool FullRead = false;
    std::size_t ReadBytes = 0;
    std::size_t ReadLimit = 0;
};

} // namespace vexa
