// Log-linear bucketing: values below 2^SubBits keep their own bucket, above that each power of
// two is split into 2^SubBits equal parts, so a bucket is never wider than 1/128 of its value.
// Must never index outside Buckets, whatever value it is given.
#include "bench/latency_histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vexa::bench {

int TLatencyHistogram::BucketOf(std::uint64_t value) {
    constexpr std::uint64_t Linear = std::uint64_t{1} << SubBits;
    if (value < Linear) {
        return static_cast<int>(value);
    }
    int exponent = std::bit_width(value) - 1; // >= SubBits
    if (exponent > MaxExponent) {
        return BucketCount - 1;
    }
    const auto sub = static_cast<int>((value >> (exponent - SubBits)) & (Linear - 1));
    return ((exponent - SubBits + 1) << SubBits) + sub;
}

std::uint64_t TLatencyHistogram::BucketMiddle(int bucket) {
    constexpr int Linear = 1 << SubBits;
    if (bucket < Linear) {
        return static_cast<std::uint64_t>(bucket);
    }
    const int exponent = (bucket >> SubBits) + SubBits - 1;
    const int sub = bucket & (Linear - 1);
    const std::uint64_t width = std::uint64_t{1} << (exponent - SubBits);
    const std::uint64_t low =
        (std::uint64_t{1} << exponent) + static_cast<std::uint64_t>(sub) * width;
    return low + width / 2;
}

void TLatencyHistogram::Record(std::uint64_t nanoseconds) {
    ++Buckets[static_cast<std::size_t>(BucketOf(nanoseconds))];
    ++Total;
    Smallest = std::min(Smallest, nanoseconds);
    Largest = std::max(Largest, nanoseconds);
}

std::uint64_t TLatencyHistogram::Percentile(double q) const {
    if (Total == 0) {
        return 0;
    }
    q = std::clamp(q, 0.0, 1.0);
    auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(Total)));
    rank = std::clamp<std::uint64_t>(rank, 1, Total);
    if (rank == Total) {
        return Max(); // known exactly, even beyond the last bucket
    }
    std::uint64_t seen = 0;
    for (int bucket = 0; bucket < BucketCount - 1; ++bucket) {
        seen += Buckets[static_cast<std::size_t>(bucket)];
        if (seen >= rank) {
            return std::clamp(BucketMiddle(bucket), Min(), Max());
        }
    }
    return Max(); // the overflow bucket has no width to take a middle of
}

} // namespace vexa::bench
