/*
 * Gathers the server's figures into a snapshot, renders them as Prometheus text, and serves that
 * text and a health line from one loopback thread. TakeMetricsSnapshot counts slots under
 * TTablesGuard, then reads atomic counters, the access guard, listener failures, thread figures
 * and the publisher's stats. MetricsText writes each family's HELP and TYPE lines, then its
 * samples. TMetricsServer::Follow opens a listener and an eventfd and starts Serve, which polls
 * both; Stop writes to the eventfd, joins the thread, and only then closes the descriptors. Serve
 * handles one connection at a time: it reads until ParseMetricsRequest decides or the deadline
 * passes, answers, closes, and counts it.
 */
#include "server/metrics/metrics.h"

#include "platform/error_text.h"
#include "platform/socket.h"
#include "platform/thread_progress.h"
#include "server/core/settings.h"
#include "server/net/access_guard.h"
#include "server/relay/connection_output.h"
#include "server/tables/listener_failures.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace vexa {
namespace {

// A request line longer than this is no scrape.
constexpr std::size_t RequestLimit = 2048;
// The whole time a connection gets, counted from its accept, for its request line to end; a slower
// sender is closed without any answer.
constexpr int RequestDeadlineMs = 2000;

// Taken when this file's statics are initialized, so uptime counts from then, not from the moment
// the endpoint starts listening.
const auto ProcessStart = std::chrono::steady_clock::now();

// Writes only the two header lines; callers add samples under the same name after it. With
// "vexa_clients" and "gauge" it gives "# HELP vexa_clients Client connections." and "# TYPE
// vexa_clients gauge".
void Family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// A family with a single unlabelled sample: a value of 3 for "vexa_clients" adds the line
// "vexa_clients 3".
void Metric(std::string& out, const char* name, const char* type, const char* help,
            std::uint64_t value) {
    Family(out, name, type, help);
    out += name;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

// Nanoseconds as seconds, to the microsecond.
std::string Seconds(std::uint64_t ns) {
    // Nanoseconds below a microsecond are dropped, and the fraction is left-padded to six digits.
    // For example, 1234567890 ns gives 1234567 us and "1.234567"; 5000 ns gives 5 us, fraction
    // "5", and "0.000005".
    const std::uint64_t us = ns / 1000;
    std::string fraction = std::to_string(us % 1000000);
    return std::to_string(us / 1000000) + "." + std::string(6 - fraction.size(), '0') + fraction;
}

// One line of a family labelled by thread. Thread names are the program's own: letters
// only, nothing to escape.
void ThreadLine(std::string& out, const char* name, const std::string& thread,
                const std::string& value) {
    out += name;
    out += "{thread=\"";
    out += thread;
    out += "\"} ";
    out += value;
    out += '\n';
}

// Like ThreadLine, but the label comes from ListenerKindName and the value is a plain integer.
void KindLine(std::string& out, const char* name, TListenerKind kind, std::uint64_t value) {
    out += name;
    out += "{kind=\"";
    out += ListenerKindName(kind);
    out += "\"} ";
    out += std::to_string(value);
    out += '\n';
}

// Whether the publisher's record, as far as it was filled, holds the field ending at `end`.
bool Told(const TVexaPluginStats& stats, std::size_t end) {
    // Size is the extent of the record the publisher filled. A field is reported only when its
    // whole extent lies inside that, so a shorter record leaves later fields out rather than
    // showing unset bytes.
    return stats.Size >= end;
}

// Loops over partial sends and retries on EINTR; MSG_NOSIGNAL turns a closed reader into an error
// instead of SIGPIPE. On the nonblocking sockets Serve uses, a full buffer also ends the loop with
// false, and the rest is dropped.
bool SendAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Content-Length and Connection: close tell the reader where the body ends, and that the close
// which follows is expected.
std::string Response(const char* status, std::string_view contentType, std::string_view body) {
    std::string out = "HTTP/1.0 ";
    out += status;
    out += "\r\nContent-Type: ";
    out += contentType;
    out += "\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

} // namespace

// Only the slot counts are taken under the tables lock. The counters after it are relaxed loads,
// so the figures may come from slightly different moments. The publisher is asked only after the
// guard is released, as its source requires.
TMetricsSnapshot TakeMetricsSnapshot(const TPublisherStatsSource& publisher) {
    TMetricsSnapshot s;
    {
        TTablesGuard guard;
        s.Gateways = Count();
        for (int i = 0; i < InSlotTotal; ++i) {
            const TSocketsIn& slot = SocketsIn[i];
            // Online means in use, past its pending stage, and with a nonzero IDD.
            s.GatewaysOnline += slot.Use && !slot.Pending && slot.IDD != 0 ? 1 : 0;
        }
        for (int i = 0; i < OutSlotTotal; ++i) {
            s.Clients += SocketsOut[i].Use ? 1 : 0;
        }
    }
    s.BytesIn = BytesInTotal.load(std::memory_order_relaxed);
    s.BytesOut = BytesOutTotal.load(std::memory_order_relaxed);
    s.AcceptsRefused = AcceptsRefused.load(std::memory_order_relaxed);
    s.PendingClosed = PendingClosed.load(std::memory_order_relaxed);
    s.QueuedBytes = QueuedBytes();
    s.Errors = ErrorLineCount();
    s.ServicesRunning = ServiceState.RunningIn.load();
    const TAccessCounts access = AccessGuard().Counts();
    s.AccessRefused = access.RefusedConnections();
    s.WrongKeys = access.WrongKeys;
    s.TlsHandshakesFailed = TlsHandshakesFailed.load(std::memory_order_relaxed);
    s.TlsClientsAccepted = TlsClientsAccepted.load(std::memory_order_relaxed);
    s.TlsClientsOpen = TlsClientsOpen.load(std::memory_order_relaxed);
    const TListenerFailureCounts listeners = ListenerFailureCounts();
    // Keeps the per-kind arrays exactly as long as the kind count, so the copies here and the
    // loops in MetricsText cover every kind.
    static_assert(ListenerKindCount == std::tuple_size_v<decltype(s.ListenersFailing)>);
    s.ListenersFailing = listeners.Failing;
    s.ListenerFailures = listeners.Began;
    s.ThreadTimes = ThreadFiguresNow(std::chrono::steady_clock::now());
    // ThreadPasses is filled from ThreadTimes, so both maps always hold the same thread names.
    for (const auto& [name, figures] : s.ThreadTimes) {
        s.ThreadPasses[name] = figures.Passes;
    }
    // An empty source leaves Publisher unset, as does a source that returns nothing; MetricsText
    // then writes no mqtt families.
    if (publisher) {
        s.Publisher = publisher();
    }
    // Whole seconds, truncated.
    s.UptimeSeconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::steady_clock::now() - ProcessStart)
                                       .count());
    return s;
}

// Families come out in a fixed order. Each header appears once, with its samples right after it,
// as the text format expects.
std::string MetricsText(const TMetricsSnapshot& s) {
    std::string out;
    Metric(out, "vexa_gateways", "gauge", "Gateway rows in the list.",
           static_cast<std::uint64_t>(s.Gateways));
    Metric(out, "vexa_gateways_online", "gauge", "Identified gateway connections.",
           static_cast<std::uint64_t>(s.GatewaysOnline));
    Metric(out, "vexa_clients", "gauge", "Client connections.",
           static_cast<std::uint64_t>(s.Clients));
    Metric(out, "vexa_bytes_in_total", "counter", "Bytes received from gateways.", s.BytesIn);
    Metric(out, "vexa_bytes_out_total", "counter", "Bytes received from clients for gateways.",
           s.BytesOut);
    Metric(out, "vexa_accepts_refused_total", "counter",
           "Connections not taken for want of a descriptor or a free slot.", s.AcceptsRefused);
    Metric(out, "vexa_pending_closed_total", "counter",
           "Silent unidentified connections closed to make room.", s.PendingClosed);
    Metric(out, "vexa_queued_bytes", "gauge", "Bytes waiting for slow readers.", s.QueuedBytes);
    Metric(out, "vexa_errors_total", "counter", "Error lines of the server's threads.", s.Errors);
    Metric(out, "vexa_services_running", "gauge", "1 while the services run.",
           s.ServicesRunning ? 1 : 0);
    Metric(out, "vexa_uptime_seconds", "counter", "Seconds since the server started.",
           s.UptimeSeconds);
    Metric(out, "vexa_access_refused_total", "counter",
           "Connections and service requests refused by the allow-lists or a lock-out.",
           s.AccessRefused);
    Metric(out, "vexa_wrong_keys_total", "counter", "Requests with a wrong access key.",
           s.WrongKeys);
    Metric(out, "vexa_tls_handshakes_failed_total", "counter",
           "TLS port connections closed before their handshake ended.", s.TlsHandshakesFailed);
    Metric(out, "vexa_tls_clients_accepted_total", "counter",
           "TLS port clients handed to the relay after their handshake.", s.TlsClientsAccepted);
    // The open count is signed; a negative value is shown as 0 before the cast to unsigned.
    Metric(out, "vexa_tls_clients", "gauge", "Open TLS port connections.",
           static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.TlsClientsOpen)));
    // Kind labels are the program's own words: nothing to escape.
    Family(out, "vexa_listeners_failing", "gauge",
           "Listeners the settings ask for that cannot be opened now, by kind.");
    for (int k = 0; k < ListenerKindCount; ++k) {
        KindLine(out, "vexa_listeners_failing", static_cast<TListenerKind>(k),
                 s.ListenersFailing[static_cast<std::size_t>(k)]);
    }
    Family(out, "vexa_listener_failures_total", "counter",
           "Times a listener the settings ask for began to fail to open, by kind.");
    for (int k = 0; k < ListenerKindCount; ++k) {
        KindLine(out, "vexa_listener_failures_total", static_cast<TListenerKind>(k),
                 s.ListenerFailures[static_cast<std::size_t>(k)]);
    }
    // This header is written even when no thread has figures; one sample per thread name follows
    // it.
    out += "# HELP vexa_thread_passes_total Passes of the worker threads that serve sockets; "
           "one that stops moving while busy is stuck.\n# TYPE vexa_thread_passes_total "
           "counter\n";
    for (const auto& [name, passes] : s.ThreadPasses) {
        ThreadLine(out, "vexa_thread_passes_total", name, std::to_string(passes));
    }
    // The summary and gauges below are left out entirely when there are no thread figures.
    if (!s.ThreadTimes.empty()) {
        // A pass includes its bounded wait for work (up to about a second); a thread's
        // waits marked idle are left out.
        Family(out, "vexa_thread_pass_seconds", "summary",
               "Time of the ended passes of the worker threads that serve sockets.");
        for (const auto& [name, f] : s.ThreadTimes) {
            // A summary's _sum and _count samples go under the family declared as
            // vexa_thread_pass_seconds.
            ThreadLine(out, "vexa_thread_pass_seconds_sum", name, Seconds(f.PassNs));
            ThreadLine(out, "vexa_thread_pass_seconds_count", name, std::to_string(f.PassesEnded));
        }
        Family(out, "vexa_thread_pass_longest_seconds", "gauge",
               "The longest pass that ended since the last scrape.");
        for (const auto& [name, f] : s.ThreadTimes) {
            ThreadLine(out, "vexa_thread_pass_longest_seconds", name, Seconds(f.LongestPassNs));
        }
        Family(out, "vexa_thread_pass_running_seconds", "gauge",
               "How long the pass in progress has run; one that keeps growing is stuck.");
        for (const auto& [name, f] : s.ThreadTimes) {
            ThreadLine(out, "vexa_thread_pass_running_seconds", name, Seconds(f.RunningPassNs));
        }
    }
    // Each publisher field is written only when Told shows its record reached it.
    if (s.Publisher) {
        const TVexaPluginStats& p = *s.Publisher;
        if (Told(p, offsetof(TVexaPluginStats, Connected) + sizeof p.Connected)) {
            Metric(out, "vexa_mqtt_connected", "gauge", "1 while the publisher has its broker.",
                   p.Connected != 0 ? 1 : 0);
        }
        if (Told(p, offsetof(TVexaPluginStats, QueueMessages) + sizeof p.QueueMessages)) {
            Metric(out, "vexa_mqtt_queue_messages", "gauge",
                   "Messages waiting for the broker's acknowledgement.", p.QueueMessages);
        }
        if (Told(p, offsetof(TVexaPluginStats, QueueBytes) + sizeof p.QueueBytes)) {
            Metric(out, "vexa_mqtt_queue_bytes", "gauge", "Payload bytes of those messages.",
                   p.QueueBytes);
        }
        if (Told(p, offsetof(TVexaPluginStats, DroppedTotal) + sizeof p.DroppedTotal)) {
            Metric(out, "vexa_mqtt_dropped_total", "counter",
                   "Messages the publisher dropped (queue full, refused, unusable).",
                   p.DroppedTotal);
        }
        if (Told(p, offsetof(TVexaPluginStats, PublishedTotal) + sizeof p.PublishedTotal)) {
            Metric(out, "vexa_mqtt_published_total", "counter", "Messages the broker acknowledged.",
                   p.PublishedTotal);
        }
    }
    return out;
}

// For example, "GET /metrics?x=1 HTTP/1.1\r\n" gives the line "GET /metrics?x=1 HTTP/1.1", then
// the path "/metrics?x=1", then "/metrics", so the result is Metrics.
TMetricsPath ParseMetricsRequest(std::string_view received) {
    const std::size_t end = received.find('\n');
    if (end == std::string_view::npos) {
        // With no newline yet, the request stays Incomplete until more than RequestLimit bytes
        // have arrived; after that it is Unknown. Once a newline is present, the line's length is
        // not checked.
        return received.size() > RequestLimit ? TMetricsPath::Unknown : TMetricsPath::Incomplete;
    }
    std::string_view line = received.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    // The method is matched exactly and case-sensitively, with its following space.
    if (line.substr(0, 4) != "GET ") {
        return TMetricsPath::Unknown;
    }
    line.remove_prefix(4);
    // The path runs up to the first space, or to the end of the line when there is none.
    std::string_view path = line.substr(0, line.find(' '));
    path = path.substr(0, path.find('?'));
    if (path == "/metrics") {
        return TMetricsPath::Metrics;
    }
    if (path == "/health") {
        return TMetricsPath::Health;
    }
    return TMetricsPath::Unknown;
}

TMetricsServer::TMetricsServer(TPublisherStatsSource publisher) : Publisher(std::move(publisher)) {}

// Stop joins the thread before the members it uses are destroyed.
TMetricsServer::~TMetricsServer() {
    Stop();
}

// Writing to the eventfd makes it readable; Serve sees that in any of its polls and returns.
// Closing only after the join keeps the thread from polling a closed or reused descriptor.
// ListeningPort goes back to 0, so Follow treats the endpoint as off.
void TMetricsServer::Stop() {
    if (Thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(Wake, &one, sizeof one);
        Thread.join();
    }
    if (Listener >= 0) {
        ::close(Listener);
        Listener = -1;
    }
    if (Wake >= 0) {
        ::close(Wake);
        Wake = -1;
    }
    ListeningPort = 0;
}

bool TMetricsServer::Follow(int port) {
    // Nothing changes when the port is the same and either the endpoint is meant to be off or the
    // listener is open. After a failed bind, Stop has reset ListeningPort to 0, so a second
    // Follow(9100) reaches the bind again.
    if (port == ListeningPort && (port == 0 || Listener >= 0)) {
        return true;
    }
    Stop();
    // An out-of-range port, such as -1 or 70000, leaves the endpoint off and returns false; 0
    // leaves it off and counts as success.
    if (port <= 0 || port > 65535) {
        return port == 0;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        return false;
    }
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
        ::close(listener);
        return false;
    }
    // Created only after the bind succeeds. On failure both descriptors stay unset, since Listener
    // has not been assigned yet.
    Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (Wake < 0) {
        ::close(listener);
        return false;
    }
    Listener = listener;
    ListeningPort = port;
    // The descriptors are passed by value, so Serve never reads the Listener and Wake members that
    // Stop resets.
    Thread = std::thread([this, listener, wake = Wake] { Serve(listener, wake); });
    return true;
}

void TMetricsServer::Serve(int listener, int wake) {
    for (;;) {
        // Rebuilt on every loop, because poll writes revents into it.
        pollfd waits[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The wake is checked before any accept, so a stop wins even when a connection is waiting.
        if (waits[1].revents != 0) {
            return;
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors: the request waits in the backlog until one frees,
                // checked again a moment later rather than in a spin.
                pollfd rest{wake, POLLIN, 0};
                if (::poll(&rest, 1, 200) > 0) {
                    return;
                }
            }
            // Other accept failures, including EAGAIN on the nonblocking listener, go straight
            // back to the poll.
            continue;
        }
        std::string received;
        TMetricsPath path = TMetricsPath::Incomplete;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(RequestDeadlineMs);
        // Each recv appends up to 512 bytes, and the whole buffer is parsed again. The deadline is
        // shared by all reads rather than renewed per read.
        while (path == TMetricsPath::Incomplete) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                break;
            }
            pollfd request[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            // A zero from poll means the deadline passed; a readable wake means a stop. Either
            // ends the read with the request still Incomplete.
            if (::poll(request, 2, static_cast<int>(left)) <= 0 || request[1].revents != 0) {
                break;
            }
            char buffer[512];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(n));
            path = ParseMetricsRequest(received);
        }
        // An Incomplete request (deadline, peer gone, or stop) gets no answer, only the close.
        if (path == TMetricsPath::Metrics) {
            // A scrape is small: the socket's buffer takes it whole, or the reader is gone.
            SendAll(fd, Response("200 OK", "text/plain; version=0.0.4",
                                 MetricsText(TakeMetricsSnapshot(Publisher))));
        } else if (path == TMetricsPath::Health) {
            SendAll(fd, Response("200 OK", "text/plain",
                                 ServiceState.RunningIn.load() ? "running\n" : "stopped\n"));
        } else if (path == TMetricsPath::Unknown) {
            SendAll(fd, Response("404 Not Found", "text/plain", "not found\n"));
        }
        ::close(fd);
        // Counts each accepted connection once it is closed, whether it was answered or not.
        Requests.fetch_add(1);
    }
}

} // namespace vexa
