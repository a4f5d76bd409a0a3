// /proc/net/tcp and /proc/<pid>/fd readers behind tests/support/proc_sockets.h. Lines that
// do not parse are skipped; a missing file gives "not found".
#include "tests/support/proc_sockets.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace vexa::test_support {
namespace {

// The kernel's listening state, as /proc/net/tcp prints it in hex.
constexpr int StateListen = 0x0A;

// One parsed /proc/net/tcp row; -1 marks a port or state that did not parse, and inode 0 means
// none was read.
struct TTcpLine {
    int LocalPort = -1;
    int RemotePort = -1;
    int State = -1;
    unsigned long Inode = 0;
};

// "0100007F:2710" -> 0x2710
int PortOf(const std::string& address) {
    const auto colon = address.find(':');
    if (colon == std::string::npos) {
        return -1;
    }
    try {
        // Ports are printed in hex; stoi throws on an empty or non-hex part, which becomes -1.
        return std::stoi(address.substr(colon + 1), nullptr, 16);
    } catch (...) {
        return -1;
    }
}

std::vector<TTcpLine> ReadTcpTable() {
    std::vector<TTcpLine> lines;
    std::ifstream file("/proc/net/tcp");
    std::string line;
    // The title line is dropped before the parsing loop.
    std::getline(file, line); // column titles
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // Fields are read in the file's column order, with the inode tenth; the two queue sizes
        // and the timer fields each come as one colon-joined token, and a shorter line fails the
        // extraction and is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode)) {
            continue;
        }
        TTcpLine entry;
        entry.LocalPort = PortOf(local);
        entry.RemotePort = PortOf(remote);
        try {
            // The state is hex as well: "0A" gives 10, which equals StateListen.
            entry.State = std::stoi(state, nullptr, 16);
        } catch (...) {
            continue;
        }
        entry.Inode = inode;
        lines.push_back(entry);
    }
    return lines;
}

} // namespace

bool IsListening(int port) {
    for (const TTcpLine& line : ReadTcpTable()) {
        if (line.State == StateListen && line.LocalPort == port) {
            return true;
        }
    }
    return false;
}

int ServerSocketOf(int pid, int serverPort, int peerPort) {
    unsigned long inode = 0;
    for (const TTcpLine& line : ReadTcpTable()) {
        // The first row matching both ports wins; addresses are not compared, and rows without an
        // inode are passed over, since they cannot match a descriptor.
        if (line.LocalPort == serverPort && line.RemotePort == peerPort && line.Inode != 0) {
            inode = line.Inode;
            break;
        }
    }
    if (inode == 0) {
        return -1;
    }
    // Each descriptor of a socket links to "socket:[inode]", so comparing link targets finds the
    // server's descriptor.
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code error;
    const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
    // Descriptors come and go while we look: errors end the walk instead of throwing.
    std::filesystem::directory_iterator it(folder, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::error_code linkError;
        const auto target = std::filesystem::read_symlink(it->path(), linkError);
        if (!linkError && target.string() == wanted) {
            try {
                // The entry's file name is the descriptor number.
                return std::stoi(it->path().filename().string());
            } catch (...) {
                return -1;
            }
        }
    }
    return -1;
}

} // namespace vexa::test_support
