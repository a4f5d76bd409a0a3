// An operator view that keeps the last text of the message panel, for tests that check
// what the operator is told (a full table, a refused connection). Any thread may show.
#pragma once

#include "server/core/operator_view.h"

#include <mutex>
#include <string>
#include <string_view>

namespace vexa::test_support {

class TMessageView : public TNullView {
  public:
    void ShowStatus(int panel, std::string_view text) override {
        std::scoped_lock lock(Lock);
        if (panel == PanelMessage) {
            Message = std::string(text);
        }
    }
    std::string Last() {
        std::scoped_lock lock(Lock);
        return Message;
    }

  private:
    std::mutex Lock;
    std::string Message;
};

} // namespace vexa::test_support
