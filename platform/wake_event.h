// TWakeEvent: an eventfd that one thread waits on (in poll or epoll, beside its other
// descriptors) and any thread signals. Signals add up and are taken all at once, so none is
// lost between two waits; signalling never blocks.
#pragma once

namespace vexa {

class TWakeEvent {
  public:
    // Non-blocking and close-on-exec. Throws std::system_error when no eventfd can be had.
    TWakeEvent();
    ~TWakeEvent();
    TWakeEvent(const TWakeEvent&) = delete;
    TWakeEvent& operator=(const TWakeEvent&) = delete;

    // Readable while a signal waits.
    int Fd() const { return EventFd; }
    // Any thread.
    void Signal() const;
    // Takes every signal so far: the descriptor is no longer readable.
    void Drain() const;

  private:
    int EventFd = -1;
};

} // namespace vexa
