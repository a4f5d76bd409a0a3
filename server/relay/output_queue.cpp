/*
 * Keeps queued bytes in a deque of chunks. Append fills the last chunk while its reserved room
 * lasts, Front exposes each chunk's unread part as one iovec, and Consume advances Head through
 * the first chunk and pops the chunks it finishes.
 */
#include "server/relay/output_queue.h"

#include <algorithm>

namespace vexa {

void TOutputQueue::Append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    // A new chunk starts only when the whole span does not fit the last chunk's spare capacity, so
    // the insert below never reallocates. A 20000-byte span reserves 20000, not ChunkSize.
    if (Chunks.empty() || Chunks.back().capacity() - Chunks.back().size() < bytes.size()) {
        std::vector<std::uint8_t> chunk;
        chunk.reserve(std::max(ChunkSize, bytes.size()));
        Chunks.push_back(std::move(chunk));
    }
    Chunks.back().insert(Chunks.back().end(), bytes.begin(), bytes.end());
    Bytes += bytes.size();
}

std::size_t TOutputQueue::Front(iovec* out, std::size_t max) const {
    std::size_t count = 0;
    for (std::size_t i = 0; i < Chunks.size() && count < max; ++i) {
        const std::size_t skip = i == 0 ? Head : 0;
        const auto& chunk = Chunks[i];
        if (chunk.size() > skip) {
            out[count].iov_base = const_cast<std::uint8_t*>(chunk.data() + skip);
            out[count].iov_len = chunk.size() - skip;
            ++count;
        }
    }
    return count;
}

void TOutputQueue::Consume(std::size_t n) {
    // Clamping to Bytes keeps the loop from reaching past the last chunk.
    n = std::min(n, Bytes);
    Bytes -= n;
    while (n > 0) {
        const std::size_t left = Chunks.front().size() - Head;
        if (n < left) {
            Head += n;
            return;
        }
        n -= left;
        Chunks.pop_front();
        Head = 0;
    }
    if (Bytes == 0) {
        Chunks.clear();
        Head = 0;
    }
}

std::vector<std::uint8_t> TOutputQueue::TakeAll() {
    std::vector<std::uint8_t> all;
    all.reserve(Bytes);
    for (std::size_t i = 0; i < Chunks.size(); ++i) {
        const std::size_t skip = i == 0 ? Head : 0;
        all.insert(all.end(), Chunks[i].begin() + static_cast<std::ptrdiff_t>(skip),
                   Chunks[i].end());
    }
    Chunks.clear();
    Head = 0;
    Bytes = 0;
    return all;
}

} // namespace vexa
