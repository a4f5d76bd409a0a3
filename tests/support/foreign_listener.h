// A loopback TCP port held by another process, as another program on the machine holds one:
// a server in this process must not take it for one of its own listeners.
#pragma once

#include <sys/types.h>

namespace vexa::test_support {

class TForeignListener {
  public:
    // Listens on a free loopback port in a child process; Port() is 0 when that failed.
    TForeignListener();
    ~TForeignListener();
    TForeignListener(const TForeignListener&) = delete;
    TForeignListener& operator=(const TForeignListener&) = delete;

    int Port() const { return ListenPort; }

  private:
    pid_t Child = -1;
    int Release = -1; // closing it ends the child
    int ListenPort = 0;
};

} // namespace vexa::test_support
