// What other threads tell the window, held until the window's thread takes it: the latest
// text of every status panel, the latest progress, and the message boxes in their order.
// Plain C++ with no Qt: a flood of calls costs one pending batch, never one event per call.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

class TStatusQueue {
  public:
    static constexpr int PanelCount = 9;
    // More boxes than this waiting at once are a flood, not news: the oldest are dropped.
    static constexpr std::size_t MessageBoxLimit = 16;

    struct TProgress {
        int Percent = 0;
        std::string Text;
    };
    struct TMessageBox {
        std::string Text;
        std::string Image;
    };
    struct TBatch {
        // Only the panels that changed since the last batch; each with its latest text.
        std::array<std::optional<std::string>, PanelCount> Panels;
        std::optional<TProgress> Progress;
        std::vector<TMessageBox> MessageBoxes;
        std::size_t DroppedMessageBoxes = 0;
    };

    // Each returns true when this call made the queue non-empty: the caller then schedules
    // one Take on the window's thread. Panels outside 0..8 are ignored (false).
    bool SetPanel(int panel, std::string_view text);
    bool SetProgress(int percent, std::string_view text);
    bool AddMessageBox(std::string_view text, std::string_view image);

    // Everything pending, leaving the queue empty.
    TBatch Take();

  private:
    bool MarkPending(); // with Lock held
    std::mutex Lock;
    TBatch Pending;
    bool Scheduled = false;
};

} // namespace vexa
