/*
 * Holds the external address and build number behind one mutex and hands out copies, so a reader
 * on any thread never sees a string half written.
 */
#include "server/core/server_state.h"

#include <charconv>
#include <mutex>

namespace vexa {
namespace {

std::mutex StateLock;
std::string ExternalAddress = "0.0.0.0";
int Assembly = 0;

} // namespace

std::string ServerIP() {
    std::scoped_lock lock(StateLock);
    return ExternalAddress;
}

void SetServerIP(std::string address) {
    std::scoped_lock lock(StateLock);
    ExternalAddress = std::move(address);
}

int AssemblyNumber() {
    std::scoped_lock lock(StateLock);
    return Assembly;
}

void SetAssemblyNumber(int number) {
    std::scoped_lock lock(StateLock);
    Assembly = number;
}

// Only the first line counts, with spaces and tabs trimmed, and all that is left must be digits: "
// 42\r\n7" gives 42, while "42x" and an empty text give 0.
int ParseAssemblyNumber(std::string_view text) {
    const auto end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        line.remove_prefix(1);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    int value = 0;
    // from_chars accepts a leading minus, so "-5" gives -5; a number too large for int reports an
    // error and gives 0.
    const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    return error == std::errc{} && rest == line.data() + line.size() ? value : 0;
}

} // namespace vexa
