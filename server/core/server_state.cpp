#include "server/core/server_state.h"

#include <mutex>

namespace vexa {
namespace {

std::mutex StateLock;
std::string ExternalAddress = "0.0.0.0";

} // namespace

std::string ServerIP() {
    std::scoped_lock lock(StateLock);
    return ExternalAddress;
}

void SetServerIP(std::string address) {
    std::scoped_lock lock(StateLock);
    ExternalAddress = std::move(address);
}

} // namespace vexa
