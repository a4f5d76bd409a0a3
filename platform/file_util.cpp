/*
 * Reads whole files into memory under a size cap, writes files by way of a ".new" sibling that is
 * fsynced and renamed over the target, and appends text, optionally moving a full file aside
 * first. WriteAll and SyncFolderOf serve the write paths, FileSizeOf drives the rotation choice
 * and RotatedName names the moved file. No state is shared between calls.
 */
#include "platform/file_util.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa {
namespace {

// Loops because write may take fewer bytes than asked. EINTR retries the same remainder; any other
// error returns false with part of the data already written.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The rename is only durable once the folder entry is flushed, so the folder itself is fsynced. A
// bare file name means the current folder. Failing to open or sync the folder is not reported,
// since the file is already in place.
void SyncFolderOf(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::filesystem::path& path,
                                                       std::size_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    struct stat st {};
    // The stat size only sizes the reservation. The read loop still enforces maxBytes, so a file
    // that grows or has no size is bounded all the same.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::size_t>(st.st_size) <= maxBytes) {
        out.reserve(static_cast<std::size_t>(st.st_size));
    }
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        // Checked before copying, so with maxBytes 100 a first chunk of 65536 bytes fails at once
        // and nothing is inserted.
        if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
            ::close(fd);
            return std::nullopt;
        }
        out.insert(out.end(), chunk, chunk + n);
    }
    ::close(fd);
    return out;
}

std::optional<std::string> ReadTextFile(const std::filesystem::path& path, std::size_t maxBytes) {
    auto bytes = ReadWholeFile(path, maxBytes);
    if (!bytes) {
        return std::nullopt;
    }
    return std::string(bytes->begin(), bytes->end());
}

bool WriteFileAtomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::filesystem::path temp = path;
    temp += ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool ok = WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    // close is checked as well, because a write error may only show there. On any failure the
    // temporary is unlinked so no stale ".new" remains.
    if (::close(fd) != 0 || !ok) {
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    SyncFolderOf(path);
    return true;
}

bool WriteFileAtomic(const std::filesystem::path& path, std::string_view text) {
    return WriteFileAtomic(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool AppendToFile(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool ok = WriteAll(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return ::close(fd) == 0 && ok;
}

std::filesystem::path RotatedName(const std::filesystem::path& path) {
    std::filesystem::path rotated = path;
    rotated += ".1";
    return rotated;
}

bool AppendToFileRotated(const std::filesystem::path& path, std::string_view text,
                         std::int64_t limit) {
    const std::int64_t size = FileSizeOf(path);
    // A missing file (-1) or an empty one is never rotated. Example: with limit 1000, a 900-byte
    // file and a 200-byte text, 1100 > 1000, so the file becomes ".1" and the 200 bytes start a
    // new file.
    if (size > 0 && size + static_cast<std::int64_t>(text.size()) > limit) {
        (void)::rename(path.c_str(), RotatedName(path).c_str());
    }
    return AppendToFile(path, text);
}

std::int64_t FileSizeOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    return static_cast<std::int64_t>(st.st_size);
}

} // namespace vexa
