/*
 * Gathers updates from any thread under one mutex into a single pending TBatch. Panel texts and
 * progress overwrite earlier values, and message boxes append. MarkPending makes each setter
 * report whether it started a new batch, so callers post one drain per batch. Take swaps the batch
 * out and clears Scheduled.
 */
#include "server/ui/status_queue.h"

#include <utility>

namespace vexa {

// This returns true only for the first call after a Take.
bool TStatusQueue::MarkPending() {
    const bool first = !Scheduled;
    Scheduled = true;
    return first;
}

bool TStatusQueue::SetPanel(int panel, std::string_view text) {
    // The range is checked before locking; an ignored panel never marks the queue pending.
    if (panel < 0 || panel >= PanelCount) {
        return false;
    }
    std::scoped_lock guard(Lock);
    Pending.Panels[static_cast<std::size_t>(panel)] = std::string(text);
    return MarkPending();
}

bool TStatusQueue::SetProgress(int percent, std::string_view text) {
    std::scoped_lock guard(Lock);
    Pending.Progress = TProgress{percent, std::string(text)};
    return MarkPending();
}

bool TStatusQueue::AddMessageBox(std::string_view text, std::string_view image) {
    std::scoped_lock guard(Lock);
    // At 16 waiting boxes the oldest is erased and counted, so no more than 16 wait at once.
    if (Pending.MessageBoxes.size() >= MessageBoxLimit) {
        Pending.MessageBoxes.erase(Pending.MessageBoxes.begin());
        ++Pending.DroppedMessageBoxes;
    }
    Pending.MessageBoxes.push_back(TMessageBox{std::string(text), std::string(image)});
    return MarkPending();
}

TStatusQueue::TBatch TStatusQueue::Take() {
    std::scoped_lock guard(Lock);
    TBatch batch = std::exchange(Pending, TBatch{});
    Scheduled = false;
    return batch;
}

} // namespace vexa
