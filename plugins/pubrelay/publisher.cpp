// The publisher: libmosquitto's network thread does the socket work and calls back here;
// the dispatching thread hands queued messages to the client in order; everything shared
// is guarded by Lock, and the client pointer also by ClientLock.
#include "plugins/pubrelay/publisher.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mosquitto.h>
#include <pthread.h>

namespace vexa::pubrelay {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t Window = 64;
constexpr int KeepAliveSeconds = 30;
constexpr auto DrainWait = 2s;
constexpr char OffLineText[] = "Off-Line";

// A client stopped while it sleeps between reconnection attempts is cancelled; a callback
// must never be cancelled halfway, with Lock held.
class TNoCancel {
  public:
    TNoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &Old); }
    ~TNoCancel() { pthread_setcancelstate(Old, nullptr); }
    TNoCancel(const TNoCancel&) = delete;
    TNoCancel& operator=(const TNoCancel&) = delete;

  private:
    int Old = 0;
};

// The errors after which libmosquitto's network thread ends instead of reconnecting.
bool EndsNetworkThread(int rc, int lostErrno) {
    switch (rc) {
    case MOSQ_ERR_NOMEM:
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_NOT_FOUND:
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_NOT_SUPPORTED:
    case MOSQ_ERR_AUTH:
    case MOSQ_ERR_ACL_DENIED:
    case MOSQ_ERR_UNKNOWN:
    case MOSQ_ERR_EAI:
    case MOSQ_ERR_PROXY:
        return true;
    case MOSQ_ERR_ERRNO:
        return lostErrno == EPROTO;
    default:
        return false;
    }
}

bool IsHex(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

} // namespace

std::string ClientTopicLevel(std::string_view clientID) {
    if (clientID.empty()) {
        return "_";
    }
    std::string level(clientID);
    for (char& c : level) {
        if (c == '/' || c == '+' || c == '#') {
            c = '_';
        }
    }
    return level;
}

std::string GatewayTopic(std::string_view clientID, std::string_view number) {
    return "vexa/" + ClientTopicLevel(clientID) + "/gateway/" + std::string(number) + "/data";
}

std::string StatusTopic(std::string_view clientID) {
    return "vexa/" + ClientTopicLevel(clientID) + "/status";
}

std::optional<std::string> GatewayNumberText(std::u16string_view digits) {
    if (digits.size() != 16) {
        return std::nullopt;
    }
    std::string text;
    for (const char16_t c : digits) {
        if (!IsHex(c)) {
            return std::nullopt;
        }
        text += static_cast<char>(c >= u'a' ? c - (u'a' - u'A') : c);
    }
    if (text.starts_with("00000000")) {
        text.erase(0, 8);
    }
    return text;
}

TPublisher::~TPublisher() {
    Disconnect();
}

bool TPublisher::Connect(const TPubrelayConfig& config) {
    {
        std::lock_guard clientLock(ClientLock);
        if (!LibraryReady) {
            mosquitto_lib_init();
            LibraryReady = true;
        }
        {
            std::lock_guard lock(Lock);
            Config = config;
            Configured = true;
            RebuildDelay = 1s;
            LastToldDelay = {};
        }
        StartClient(config);
        if (!Dispatcher.joinable()) {
            Dispatcher = std::thread([this] { Run(); });
        }
    }
    std::unique_lock lock(Lock);
    Changed.wait_for(lock, std::chrono::milliseconds(config.ConnectWaitMs),
                     [this] { return Outcome != TOutcome::Waiting; });
    return LinkState == TLinkState::Connected;
}

bool TPublisher::StartClient(const TPubrelayConfig& config) {
    StopClient();
    {
        std::lock_guard lock(Lock);
        // The old client's copies of unacknowledged messages went with it.
        Queue.Reset();
        Queue.SetLimits({config.QueueLimit, config.QueueBytes, Window});
        Outcome = TOutcome::Waiting;
        LinkState = TLinkState::Retrying;
        Stopping = false;
    }

    const std::string where = config.Host + ":" + std::to_string(config.Port);
    mosquitto* client =
        mosquitto_new(config.ClientID.empty() ? nullptr : config.ClientID.c_str(), true, this);
    const auto fail = [&](const char* what, int rc) {
        std::fprintf(stderr, "Pubrelay: %s for %s: %s\n", what, where.c_str(),
                     mosquitto_strerror(rc));
        if (client) {
            mosquitto_destroy(client);
        }
        std::lock_guard lock(Lock);
        LinkState = TLinkState::Idle;
        Outcome = TOutcome::Failed;
        return false;
    };
    if (!client) {
        return fail("cannot create a client", MOSQ_ERR_NOMEM);
    }
    mosquitto_connect_callback_set(client, &TPublisher::OnConnect);
    mosquitto_disconnect_callback_set(client, &TPublisher::OnDisconnect);
    mosquitto_publish_callback_set(client, &TPublisher::OnPublish);
    mosquitto_max_inflight_messages_set(client, Window);
    mosquitto_reconnect_delay_set(client, 1, static_cast<unsigned>(config.RetryMaxSeconds), true);
    const std::string status = StatusTopic(config.ClientID);
    if (const int rc = mosquitto_will_set(client, status.c_str(), sizeof OffLineText - 1,
                                          OffLineText, 1, false);
        rc != MOSQ_ERR_SUCCESS) {
        return fail("cannot set the last will", rc);
    }
    if (!config.UserName.empty()) {
        if (const int rc =
                mosquitto_username_pw_set(client, config.UserName.c_str(), config.Password.c_str());
            rc != MOSQ_ERR_SUCCESS) {
            return fail("cannot set the credentials", rc);
        }
    }
    if (!config.CAFile.empty()) {
        const auto optional = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        if (const int rc =
                mosquitto_tls_set(client, config.CAFile.c_str(), nullptr, optional(config.CertFile),
                                  optional(config.KeyFile), nullptr);
            rc != MOSQ_ERR_SUCCESS) {
            return fail("cannot use the TLS files", rc);
        }
    }
    {
        std::lock_guard lock(Lock);
        Client = client;
    }
    if (const int rc =
            mosquitto_connect_async(client, config.Host.c_str(), config.Port, KeepAliveSeconds);
        rc != MOSQ_ERR_SUCCESS) {
        // The library's network thread never tries again after a first attempt that failed
        // at once (nothing listens yet: the usual order at boot), so this client is given
        // up and the dispatcher starts a new one after the pause, as after a lost one.
        std::lock_guard lock(Lock);
        Outcome = TOutcome::Failed;
        ScheduleRebuild(rc == MOSQ_ERR_ERRNO ? "connection failed" : mosquitto_strerror(rc));
        return true;
    }
    if (const int rc = mosquitto_loop_start(client); rc != MOSQ_ERR_SUCCESS) {
        {
            std::lock_guard lock(Lock);
            Client = nullptr;
        }
        return fail("cannot start the network thread", rc);
    }
    return true;
}

void TPublisher::StopClient() {
    mosquitto* client = nullptr;
    bool connected = false;
    {
        std::lock_guard lock(Lock);
        client = Client;
        connected = LinkState == TLinkState::Connected;
        // The callbacks of our own disconnect change nothing.
        Stopping = true;
    }
    if (client) {
        mosquitto_disconnect(client);
        // Connected, the thread sees the disconnect at once; otherwise it may sleep up to
        // RetryMaxSeconds between attempts, and is cancelled instead.
        mosquitto_loop_stop(client, !connected);
        mosquitto_destroy(client);
    }
    std::lock_guard lock(Lock);
    Client = nullptr;
    Queue.Disconnected();
    LinkState = TLinkState::Idle;
    NeedsRebuild = false;
}

void TPublisher::PublishData(std::string number, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> payload(data.begin(), data.end());
    {
        std::lock_guard lock(Lock);
        if (!Queue.Add(TMessageKind::Data, std::move(number), std::move(payload))) {
            return;
        }
    }
    Changed.notify_all();
}

void TPublisher::PublishStatus(std::string_view text) {
    std::vector<std::uint8_t> payload(text.begin(), text.end());
    {
        std::lock_guard lock(Lock);
        // A ping before the first Connect would reach the broker ahead of "Connect".
        if (!Configured) {
            return;
        }
        if (!Queue.Add(TMessageKind::Status, {}, std::move(payload))) {
            return;
        }
    }
    Changed.notify_all();
}

void TPublisher::CountDropped() {
    std::lock_guard lock(Lock);
    Queue.CountDropped();
}

void TPublisher::OnConnect(mosquitto* client, void* self, int rc) {
    TNoCancel noCancel;
    auto& p = *static_cast<TPublisher*>(self);
    {
        std::lock_guard lock(p.Lock);
        if (p.Stopping || client != p.Client) {
            return;
        }
        const std::string where = p.Config.Host + ":" + std::to_string(p.Config.Port);
        if (rc == 0) {
            p.Queue.Connected();
            p.LinkState = TLinkState::Connected;
            p.RebuildDelay = 1s;
            p.LastToldDelay = {};
            p.Outcome = TOutcome::Connected;
            std::fprintf(stderr, "Pubrelay: connected to %s\n", where.c_str());
        } else {
            p.Outcome = TOutcome::Failed;
            std::fprintf(stderr, "Pubrelay: %s refused the connection: %s; retrying\n",
                         where.c_str(), mosquitto_connack_string(rc));
        }
    }
    p.Changed.notify_all();
}

void TPublisher::OnDisconnect(mosquitto* client, void* self, int rc) {
    const int lostErrno = errno; // what the library's failed call left
    TNoCancel noCancel;
    auto& p = *static_cast<TPublisher*>(self);
    {
        std::lock_guard lock(p.Lock);
        if (p.Stopping || client != p.Client) {
            return;
        }
        if (p.LinkState == TLinkState::Connected) {
            std::fprintf(stderr, "Pubrelay: lost the connection to %s:%d (%s); retrying\n",
                         p.Config.Host.c_str(), p.Config.Port,
                         rc == MOSQ_ERR_ERRNO ? "connection failed" : mosquitto_strerror(rc));
        }
        p.Queue.Disconnected();
        p.LinkState = TLinkState::Retrying;
        if (p.Outcome == TOutcome::Waiting) {
            p.Outcome = TOutcome::Failed;
        }
        if (EndsNetworkThread(rc, lostErrno)) {
            // The library's thread gives up on these: the dispatcher starts a new client.
            p.ScheduleRebuild(mosquitto_strerror(rc));
        }
    }
    p.Changed.notify_all();
}

void TPublisher::OnPublish(mosquitto* client, void* self, int mid) {
    TNoCancel noCancel;
    auto& p = *static_cast<TPublisher*>(self);
    {
        std::lock_guard lock(p.Lock);
        if (client != p.Client) {
            return;
        }
        p.Queue.Acknowledged(mid);
    }
    p.Changed.notify_all();
}

void TPublisher::ScheduleRebuild(const char* reason) {
    // Said while the pause still grows; at its longest the attempts go on without a line
    // each, so that a broker away for days does not fill the log.
    if (RebuildDelay != LastToldDelay && !LastAttempt) {
        std::fprintf(stderr, "Pubrelay: the connection to %s:%d failed (%s); a new one in %llds\n",
                     Config.Host.c_str(), Config.Port, reason,
                     static_cast<long long>(RebuildDelay.count()));
        LastToldDelay = RebuildDelay;
    }
    NeedsRebuild = true;
    RebuildAt = std::chrono::steady_clock::now() + RebuildDelay;
    RebuildDelay = std::min(RebuildDelay * 2, std::chrono::seconds(Config.RetryMaxSeconds));
}

void TPublisher::ReportDrops(std::unique_lock<std::mutex>& lock) {
    (void)lock;
    const std::uint64_t dropped = Queue.Dropped();
    const auto now = std::chrono::steady_clock::now();
    if (dropped == ReportedDrops || now < NextDropReport) {
        return;
    }
    std::fprintf(stderr,
                 "Pubrelay: %llu messages dropped so far (%llu since the last report): the "
                 "queue holds at most %zu messages and %zu bytes\n",
                 static_cast<unsigned long long>(dropped),
                 static_cast<unsigned long long>(dropped - ReportedDrops), Config.QueueLimit,
                 Config.QueueBytes);
    ReportedDrops = dropped;
    NextDropReport = now + 1s;
    // A report that finds no room is not itself counted: the next one carries the total.
    if (Queue.HasRoomForStatus()) {
        const std::string text = "Dropped " + std::to_string(dropped);
        Queue.Add(TMessageKind::Status, {}, std::vector<std::uint8_t>(text.begin(), text.end()));
    }
}

void TPublisher::Run() {
    for (;;) {
        std::unique_lock clientLock(ClientLock);
        std::unique_lock lock(Lock);
        if (Stopping && !Client) {
            return;
        }
        if (NeedsRebuild && !Stopping && std::chrono::steady_clock::now() >= RebuildAt) {
            NeedsRebuild = false;
            const TPubrelayConfig config = Config;
            lock.unlock();
            StartClient(config);
            continue;
        }
        ReportDrops(lock);
        TOutMessage* next = Client && !Stopping ? Queue.NextToHand() : nullptr;
        if (!next) {
            clientLock.unlock();
            Changed.wait_for(lock, 500ms);
            continue;
        }
        // The message stays where it is while ClientLock is held: only Reset (under
        // ClientLock) or its own acknowledgement (it is not handed yet) could move it.
        const std::string topic = next->Kind == TMessageKind::Data
                                      ? GatewayTopic(Config.ClientID, next->Number)
                                      : StatusTopic(Config.ClientID);
        mosquitto* client = Client;
        lock.unlock();
        int mid = 0;
        const int rc =
            mosquitto_publish(client, &mid, topic.c_str(), static_cast<int>(next->Payload.size()),
                              next->Payload.data(), 1, false);
        lock.lock();
        // Without a connection the library keeps the message and sends it after reconnecting.
        if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) {
            Queue.Handed(*next, mid);
        } else {
            // Counted as dropped (and reported as such); the reason is told at most once a
            // second, so that a broker refusing everything cannot flood the log.
            if (const auto now = std::chrono::steady_clock::now(); now >= NextRefusalLog) {
                std::fprintf(stderr, "Pubrelay: the client refused a message for %s: %s\n",
                             topic.c_str(), mosquitto_strerror(rc));
                NextRefusalLog = now + 1s;
            }
            Queue.Refused(*next);
        }
    }
}

void TPublisher::Disconnect() {
    const auto drainEnd = std::chrono::steady_clock::now() + DrainWait;
    {
        // Not connected, the next attempt may be many seconds away while the broker is
        // already back: one attempt is made now, within the same bounded time.
        std::lock_guard clientLock(ClientLock);
        std::unique_lock lock(Lock);
        if (Configured && !Stopping && Queue.Pending() != 0 && LinkState != TLinkState::Connected) {
            const TPubrelayConfig config = Config;
            LastAttempt = true;
            lock.unlock();
            StartClient(config);
        }
    }
    {
        std::unique_lock lock(Lock);
        // A connected client gets a moment to deliver what is queued.
        Changed.wait_until(lock, drainEnd, [this] {
            return Queue.Pending() == 0 ||
                   (LinkState != TLinkState::Connected && Outcome != TOutcome::Waiting);
        });
    }
    {
        std::lock_guard clientLock(ClientLock);
        StopClient(); // sets Stopping
    }
    Changed.notify_all();
    if (Dispatcher.joinable()) {
        Dispatcher.join();
    }
    std::lock_guard lock(Lock);
    if (Queue.Pending() != 0) {
        std::fprintf(stderr, "Pubrelay: %zu messages not delivered at shutdown\n", Queue.Pending());
    }
    if (Queue.Dropped() != ReportedDrops) {
        std::fprintf(stderr, "Pubrelay: %llu messages dropped in all\n",
                     static_cast<unsigned long long>(Queue.Dropped()));
    }
    // Reported above; a later Connect (the library may stay mapped) starts afresh.
    Queue = TPublishQueue();
    Configured = false;
    LastAttempt = false;
    ReportedDrops = 0;
    NextDropReport = {};
    if (LibraryReady) {
        mosquitto_lib_cleanup();
        LibraryReady = false;
    }
}

TLinkState TPublisher::State() const {
    std::lock_guard lock(Lock);
    return LinkState;
}

std::uint64_t TPublisher::Dropped() const {
    std::lock_guard lock(Lock);
    return Queue.Dropped();
}

std::size_t TPublisher::Pending() const {
    std::lock_guard lock(Lock);
    return Queue.Pending();
}

TPublisherStats TPublisher::Stats() const {
    std::lock_guard lock(Lock);
    return {LinkState == TLinkState::Connected, Queue.Pending(), Queue.PendingBytes(),
            Queue.Dropped(), Queue.Delivered()};
}

} // namespace vexa::pubrelay
