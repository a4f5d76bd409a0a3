// Round-trip times of a benchmark run in bounded memory: log-linear buckets with under 1 %
// relative error at any size, plus the exact minimum and maximum. Never allocates after
// construction, so recording inside the event loop cannot stall it.
#pragma once

#include <array>
#include <cstdint>

namespace vexa::bench {

class TLatencyHistogram {
  public:
    // Values are nanoseconds; anything beyond about 18 minutes lands in the last bucket
    // (the maximum still reports it exactly).
    void Record(std::uint64_t nanoseconds);
    std::uint64_t Count() const { return Total; }
    std::uint64_t Min() const { return Total == 0 ? 0 : Smallest; }
    std::uint64_t Max() const { return Largest; }
    // The value at rank ceil(q * Count()) (1-based) as the middle of its bucket, clamped to
    // the exact minimum and maximum (the top rank is the exact maximum); 0 when nothing was
    // recorded. q outside (0, 1] is clamped.
    std::uint64_t Percentile(double q) const;

  private:
    static constexpr int SubBits = 7;
    static constexpr int MaxExponent = 40;
    static constexpr int BucketCount = (MaxExponent - SubBits + 2) << SubBits;
    static int BucketOf(std::uint64_t value);
    static std::uint64_t BucketMiddle(int bucket);

    std::array<std::uint64_t, BucketCount> Buckets{};
    std::uint64_t Total = 0;
    std::uint64_t Smallest = UINT64_MAX;
    std::uint64_t Largest = 0;
};

} // namespace vexa::bench
