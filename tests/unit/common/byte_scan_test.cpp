// The word-at-a-time scan must find exactly what a byte-by-byte scan finds: every high byte
// at every position within and across words, from every starting point, and never past the
// end of a span whose length is no multiple of eight.
#include "common/byte_scan.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>
#include <vector>

namespace vexa {
namespace {

using test_support::TBytes;

std::size_t NaiveFind(const TBytes& bytes, std::size_t from) {
    while (from < bytes.size() && bytes[from] < 0xFD) {
        ++from;
    }
    return from;
}

TEST(ByteScan, FindsWhatAByteByByteScanFinds) {
    // Bytes just below the threshold (0xFC, 0x7F, 0x80) are the ones a wrong mask would take.
    for (const std::uint8_t filler : {0x00, 0x41, 0x7F, 0x80, 0xFB, 0xFC}) {
        for (const std::uint8_t high : {0xFD, 0xFE, 0xFF}) {
            for (std::size_t size = 0; size <= 19; ++size) {
                for (std::size_t at = 0; at <= size; ++at) {
                    TBytes bytes(size, filler);
                    if (at < size) {
                        bytes[at] = high;
                    }
                    for (std::size_t from = 0; from <= size; ++from) {
                        ASSERT_EQ(FindStuffingByte(bytes, from), NaiveFind(bytes, from))
                            << int(filler) << " " << int(high) << " size " << size << " at " << at
                            << " from " << from;
                    }
                }
            }
        }
    }
}

} // namespace
} // namespace vexa
