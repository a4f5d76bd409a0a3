// The bytes one connection has not taken yet, in order. It exists only while bytes wait (an
// idle connection holds none) and hands out what is at its front as scatter buffers, so that
// a flush is one system call however many blocks were queued. It never drops or reorders a
// byte: only Consume takes bytes off, and only from the front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <sys/uio.h>
#include <vector>

namespace vexa {

class TOutputQueue {
  public:
    // Appends a copy of bytes behind everything queued.
    void Append(std::span<const std::uint8_t> bytes);
    // Fills up to max iovecs with the queued bytes from the front; returns how many.
    std::size_t Front(iovec* out, std::size_t max) const;
    // Takes n bytes (at most Size()) off the front.
    void Consume(std::size_t n);
    // Moves every queued byte out, in order, leaving the queue empty.
    std::vector<std::uint8_t> TakeAll();
    std::size_t Size() const { return Bytes; }
    bool Empty() const { return Bytes == 0; }

    // New blocks share a buffer of at least this size; a queue of small replies costs one
    // such buffer, a bulk queue a few dozen of them.
    static constexpr std::size_t ChunkSize = 16 * 1024;

  private:
    std::deque<std::vector<std::uint8_t>> Chunks;
    std::size_t Head = 0; // bytes of Chunks.front() already taken
    std::size_t Bytes = 0;
};

} // namespace vexa
