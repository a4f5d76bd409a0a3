// What the relay tests read out of a split: the data of every item, joined in order.
#pragma once

#include "server/relay/gateway_splitter.h"
#include "tests/support/bytes.h"

namespace vexa::test {

inline test_support::TBytes Joined(const TSplitResult& result) {
    test_support::TBytes out;
    for (const TDataItem& item : result.Items) {
        out.insert(out.end(), item.Data.begin(), item.Data.end());
    }
    return out;
}

} // namespace vexa::test
