// Shared set-up for the table tests: empty tables, a fixed clock, a view that records the
// terminal closes, real socket pairs and a closer that only records. Every descriptor a
// test opens is closed by the test or by the code under test, never left behind.
#pragma once

#include "platform/clock.h"
#include "platform/socket.h"
#include "server/core/operator_view.h"
#include "server/tables/tables.h"
#include "tests/support/bytes.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace vexa::test {

using test_support::TBytes;

// Rows are packed: a field must be copied before gtest binds a reference to it.
template <typename T>
T Val(T value) {
    return value;
}

inline bool IsOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Two connected stream sockets. Local() goes into a table (the code under test closes
// it); Peer() stays with the test, which reads what was sent and closes it.
class TSocketPair {
  public:
    TSocketPair() {
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            LocalFd = fds[0];
            PeerFd = fds[1];
            const timeval limit{2, 0}; // reads below never wait longer than this
            ::setsockopt(PeerFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        }
    }
    ~TSocketPair() {
        ClosePeer();
        if (!Handed && LocalFd > 0) {
            ::close(LocalFd);
        }
    }
    TSocketPair(const TSocketPair&) = delete;
    TSocketPair& operator=(const TSocketPair&) = delete;

    // The local end now belongs to the tables; the test no longer closes it.
    int HandLocal() {
        Handed = true;
        return LocalFd;
    }
    int Local() const { return LocalFd; }
    int Peer() const { return PeerFd; }

    // Everything the local end sent until it shut down its sending side (bounded).
    TBytes ReadUntilEnd() {
        TBytes bytes;
        std::uint8_t buffer[64];
        for (int round = 0; round < 16; ++round) {
            const ssize_t n = ::recv(PeerFd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }

    // Lets the closer's drain finish at once.
    void ClosePeer() {
        if (PeerFd > 0) {
            ::close(PeerFd);
            PeerFd = -1;
        }
    }

  private:
    int LocalFd = -1;
    int PeerFd = -1;
    bool Handed = false;
};

class TRecordingView final : public TNullView {
  public:
    void CloseTerminal() override { ++TerminalCloses; }
    int TerminalCloses = 0;
};

inline std::vector<int>& ClosedByTables() {
    static std::vector<int> closed;
    return closed;
}

inline void RecordClose(int fd) {
    ClosedByTables().push_back(fd);
}

class TTablesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetTables();
        ClosedByTables().clear();
        SetClock(&Clock);
        SetView(&ViewSpy);
    }
    void TearDown() override {
        SetTablesSocketCloser(nullptr);
        SetView(nullptr);
        SetClock(nullptr);
        ResetTables();
    }
    // For tests whose descriptors are made-up numbers: nothing real may be closed.
    void RecordClosesOnly() { SetTablesSocketCloser(&RecordClose); }

    // Flushes the real closer after the peers are closed, so that its drains end at once.
    static void FinishClosing(std::initializer_list<TSocketPair*> pairs) {
        for (TSocketPair* pair : pairs) {
            pair->ClosePeer();
        }
        FlushSocketCloser();
    }

    TFixedClock Clock{EncodeDateTime({2021, 3, 5, 12, 30, 0, 0})};
    TRecordingView ViewSpy;
};

} // namespace vexa::test
