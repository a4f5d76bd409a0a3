// The bulk driver behind tests/support/bulk_transfer.h: one poll() over every descriptor that
// can make progress, non-blocking sends and reads, a bounded share of each wake per flow so
// that one fast pair cannot starve the others.
#include "tests/support/bulk_transfer.h"

#include "tests/support/loopback.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <poll.h>
#include <sys/socket.h>

namespace vexa::test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Caps one send call at 256 KiB; SendSome loops, so one wake can send several chunks until the
// socket is full.
constexpr std::size_t SendChunk = 256 * 1024;
constexpr std::size_t ReadChunk = 64 * 1024;
// What one flow may read per wake before the others get their turn.
constexpr std::size_t ReadShare = 512 * 1024;

// BeforePause reads up to ReadBeforePause, Paused waits for PauseEnd, Reading reads freely,
// Lingering reads past completion, and Done is never polled.
enum class TReaderPhase { BeforePause, Paused, Reading, Lingering, Done };

struct TFlowState {
    Clock::time_point Start;
    // Both defaults mean idle, so a flow without a descriptor on one side is never polled or
    // waited on for that side.
    bool SenderDone = true;
    Clock::time_point LastSent;
    TReaderPhase Phase = TReaderPhase::Done;
    Clock::time_point PauseEnd;
};

// Stops further polling for this sender and records SendTime; a failed sender is not shut down.
void FinishSending(TBulkFlow& flow, TFlowState& state) {
    state.SenderDone = true;
    flow.SendTime =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - state.Start);
    if (flow.EndAfterSending && !flow.SendFailed) {
        ::shutdown(flow.SenderFd, SHUT_WR);
    }
}

// Sends until everything is taken, the socket is full, or an error; only a full socket returns
// without finishing, so the flow stays polled.
void SendSome(TBulkFlow& flow, TFlowState& state) {
    while (flow.Sent < flow.ToSend.size()) {
        const std::size_t ask = std::min(SendChunk, flow.ToSend.size() - flow.Sent);
        const ssize_t n =
            ::send(flow.SenderFd, flow.ToSend.data() + flow.Sent, ask, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            const auto now = Clock::now();
            flow.Sent += static_cast<std::size_t>(n);
            // Gap since the last accepted bytes; the main loop also measures the ongoing gap, so a
            // sender that is never unblocked still gets a wait recorded.
            flow.LongestSendWait = std::max(
                flow.LongestSendWait,
                std::chrono::duration_cast<std::chrono::milliseconds>(now - state.LastSent));
            state.LastSent = now;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        flow.SendFailed = true;
        break;
    }
    FinishSending(flow, state);
}

void ReadSome(TBulkFlow& flow, TFlowState& state, const TBulkTiming& timing) {
    std::array<std::uint8_t, ReadChunk> chunk{};
    std::size_t taken = 0;
    // At most 512 KiB per wake, that is eight full 64 KiB reads, before poll runs again.
    while (taken < ReadShare) {
        std::size_t ask = chunk.size();
        if (state.Phase == TReaderPhase::BeforePause) {
            // Stops exactly at the pause point: with ReadBeforePause 100000 and 70000 held, the
            // next read asks for 30000, not 65536.
            ask = std::min(ask, timing.ReadBeforePause - flow.Received.size());
        }
        const ssize_t n = ::recv(flow.ReaderFd, chunk.data(), ask, MSG_DONTWAIT);
        if (n > 0) {
            flow.Received.insert(flow.Received.end(), chunk.begin(), chunk.begin() + n);
            taken += static_cast<std::size_t>(n);
            if (state.Phase == TReaderPhase::BeforePause &&
                flow.Received.size() >= timing.ReadBeforePause) {
                state.Phase = TReaderPhase::Paused;
                state.PauseEnd = Clock::now() + timing.Pause;
                break;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        flow.ReaderEnded = true; // end of stream, or a reset
        state.Phase = TReaderPhase::Done;
        break;
    }
    // Checked even after an end of stream, so a reader whose stream ended with everything in it
    // still counts as complete.
    if (!flow.ReaderComplete && flow.Received.size() >= flow.ReadAtLeast &&
        (!flow.Complete || flow.Complete(flow.Received))) {
        flow.ReaderComplete = true;
        state.Phase = TReaderPhase::Done;
    }
}

int MillisecondsUntil(Clock::time_point when) {
    // Rounded up so poll does not wake just before the target and spin; clamped to 0 for a passed
    // time and to one second at most.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

} // namespace

bool RunBulkFlows(std::vector<TBulkFlow>& flows, const TBulkTiming& timing) {
    const auto start = Clock::now();
    const auto end = start + timing.Deadline;
    std::vector<TFlowState> states(flows.size());
    for (std::size_t i = 0; i < flows.size(); ++i) {
        TBulkFlow& flow = flows[i];
        TFlowState& state = states[i];
        state.Start = start;
        if (flow.SenderFd >= 0) {
            SetNonBlocking(flow.SenderFd);
            if (flow.SendBuffer > 0) {
                ::setsockopt(flow.SenderFd, SOL_SOCKET, SO_SNDBUF, &flow.SendBuffer,
                             sizeof flow.SendBuffer);
            }
            state.SenderDone = false;
            state.LastSent = start;
        }
        if (flow.ReaderFd >= 0) {
            SetNonBlocking(flow.ReaderFd);
            // No pause means reading at once; a pause with ReadBeforePause 0 starts paused;
            // otherwise the reader first takes ReadBeforePause bytes.
            state.Phase = timing.Pause.count() <= 0    ? TReaderPhase::Reading
                          : timing.ReadBeforePause > 0 ? TReaderPhase::BeforePause
                                                       : TReaderPhase::Paused;
            state.PauseEnd = start + timing.Pause;
        }
    }

    std::vector<pollfd> polled;
    std::vector<std::pair<std::size_t, bool>> owners; // flow, is its reader
    std::optional<Clock::time_point> lingerEnd;
    // Without a callback there is nothing to call, so the callback and its wakes are skipped.
    bool heldBackCalled = !timing.OnSendersHeldBack;
    for (;;) {
        const auto now = Clock::now();
        auto wake = lingerEnd ? std::min(end, *lingerEnd) : end;
        polled.clear();
        owners.clear();
        bool busy = false;
        int sending = 0;
        int heldBack = 0;
        for (std::size_t i = 0; i < flows.size(); ++i) {
            TFlowState& state = states[i];
            if (!state.SenderDone) {
                const auto waited =
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - state.LastSent);
                flows[i].LongestSendWait = std::max(flows[i].LongestSendWait, waited);
                ++sending;
                // A sender counts as held back once its socket took nothing for HeldBackAfter, 500
                // ms by default.
                heldBack += waited >= timing.HeldBackAfter ? 1 : 0;
                if (!heldBackCalled && waited < timing.HeldBackAfter) {
                    // Wake when this sender would reach HeldBackAfter, so the callback comes on
                    // time even if no descriptor turns ready.
                    wake = std::min(wake, state.LastSent + timing.HeldBackAfter);
                }
            }
            if (state.Phase == TReaderPhase::Paused && now >= state.PauseEnd) {
                state.Phase = TReaderPhase::Reading;
            }
            if (state.Phase == TReaderPhase::Paused) {
                wake = std::min(wake, state.PauseEnd);
                // A paused reader keeps the run alive although it has no descriptor in poll.
                busy = true;
            }
            if (!state.SenderDone) {
                polled.push_back({flows[i].SenderFd, POLLOUT, 0});
                owners.emplace_back(i, false);
                busy = true;
            }
            if (state.Phase == TReaderPhase::BeforePause || state.Phase == TReaderPhase::Reading ||
                state.Phase == TReaderPhase::Lingering) {
                polled.push_back({flows[i].ReaderFd, POLLIN, 0});
                owners.emplace_back(i, true);
                // Lingering readers are polled but do not keep the run busy; only lingerEnd or the
                // deadline ends them.
                busy = busy || state.Phase != TReaderPhase::Lingering;
            }
        }
        // Fires only when every sender still sending is held back at the same time, and at most
        // once.
        if (!heldBackCalled && sending > 0 && heldBack == sending) {
            heldBackCalled = true;
            timing.OnSendersHeldBack();
        }
        // Entered once, when nothing is left to send, pause or read and Linger is set; continue
        // rebuilds the poll set with the lingering readers.
        if (!busy && !lingerEnd && timing.Linger.count() > 0 && now < end) {
            // Everything came: whatever still arrives now is more than was sent.
            lingerEnd = now + timing.Linger;
            for (std::size_t i = 0; i < flows.size(); ++i) {
                if (flows[i].ReaderFd >= 0 && !flows[i].ReaderEnded) {
                    // Completed readers go back to being polled; those that saw their stream end
                    // stay out.
                    states[i].Phase = TReaderPhase::Lingering;
                }
            }
            continue;
        }
        // Ends when idle and past any linger, or at the deadline whatever remains.
        if ((!busy && (!lingerEnd || now >= *lingerEnd)) || now >= end) {
            break;
        }
        const int ready =
            ::poll(polled.data(), static_cast<nfds_t>(polled.size()), MillisecondsUntil(wake));
        // A failing poll ends the run; an interrupted one just goes round again.
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (std::size_t k = 0; ready > 0 && k < polled.size(); ++k) {
            if (polled[k].revents == 0) {
                continue;
            }
            const auto [i, reader] = owners[k];
            if (reader) {
                ReadSome(flows[i], states[i], timing);
            } else {
                SendSome(flows[i], states[i]);
            }
        }
    }
    return std::all_of(flows.begin(), flows.end(), [](const TBulkFlow& flow) {
        return !flow.SendFailed && flow.Sent == flow.ToSend.size() &&
               (flow.ReaderFd < 0 || flow.ReaderComplete);
    });
}

} // namespace vexa::test_support
