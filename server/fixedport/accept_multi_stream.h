// TAcceptMultiStream: the channel ports. While a row's gateway is connected, each of its
// configured channel ports has a listener; a client accepted there is bound to the gateway's
// live slot at once, replacing the channel's previous client. When the gateway is away the
// listeners are closed, so that clients are refused by the system.
#pragma once

#include "platform/worker_thread.h"
#include "server/net/accept_stream.h"
#include "server/net/slot_watcher.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace vexa {

class TAcceptMultiStream final : public TWorkerThread {
  public:
    // listenAddress: where the listeners bind (the ListenIP setting); clientRelay: takes a
    // client slot that was just bound.
    TAcceptMultiStream(std::string listenAddress, THandOver clientRelay);
    // Ends the thread and closes every channel listener.
    ~TAcceptMultiStream() override;

    // Closes the channel listeners of every row (service start and stop).
    static void CloseAllChannels();

  protected:
    void Pass() override;

  private:
    // Opens and closes listeners as the rows' gateways come and go (TablesLock not held).
    void FollowRows();
    // A listener of ours is ready: accept one client and attach it (TablesLock held).
    void AcceptOn(int listener);
    void Attach(int row, int channel, int fd, const sockaddr_in& peer);

    std::string ListenAddress;
    THandOver ClientRelay;
    TSlotWatcher Watcher;
    bool Followed = false;
    std::uint32_t SeenEpoch = 0;
    std::chrono::steady_clock::time_point NextFollow{};
    bool Retry = false; // a listener could not be opened: try again soon
    std::filesystem::path LanguageFile;
    std::string ChannelClientName; // message 11
    bool ClientTableFull = false;
    bool RestAfterAccept = false;
};

} // namespace vexa
