// What the relay tests read out of a split: the data of every item, joined in order.
#pragma once

#include "server/relay/gateway_splitter.h"
#include "tests/support/bytes.h"

namespace vexa::test {

inline test_support::TBytes Joined(const TSplitResult& result) {
    test_support::TBytes out;
    for (const TDataItem& item : result.Items) {
        const auto data = result.Data(item);
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

// The data of one item, as bytes a test compares.
inline test_support::TBytes ItemData(const TSplitResult& result, std::size_t index) {
    const auto data = result.Data(result.Items.at(index));
    return {data.begin(), data.end()};
}

} // namespace vexa::test
