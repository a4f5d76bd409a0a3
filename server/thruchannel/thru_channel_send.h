// Sends what the gateway relay queued to the through-channel connections. It sleeps until
// an empty queue receives bytes or a connection that refused bytes can take more; it never
// wakes on a timer to look for work, and it never blocks in a send.
#pragma once

#include "platform/worker_thread.h"

namespace vexa {

class TThruChannelSend final : public TWorkerThread {
  public:
    TThruChannelSend();
    ~TThruChannelSend() override;

  protected:
    void Pass() override;
};

} // namespace vexa
