// Feeds any bytes to the archive reader as an in-memory zip. It must never crash, never
// hand on a path that leaves the destination, and never hand on more than the limits.
#include "fuzz/fuzz_check.h"
#include "server/logs/archive.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace {

using vexa::fuzz::Check;

bool Escapes(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos) {
        return true;
    }
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string part = path.substr(pos, end - pos);
        if (part.empty() || part == "." || part == "..") {
            return true;
        }
        pos = end + 1;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)vexa::ListArchive(bytes);
    std::uint64_t total = 0;
    (void)vexa::ReadArchive(
        bytes, [&](const std::string& path, bool folder, std::span<const std::uint8_t> content) {
            Check(!Escapes(path));
            Check(!(folder && !content.empty()));
            Check(content.size() <= vexa::ArchiveEntryLimit);
            total += content.size();
            Check(total <= vexa::ArchiveTotalLimit);
            return true;
        });
    return 0;
}
