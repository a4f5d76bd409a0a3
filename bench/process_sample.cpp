// Parses /proc/<pid>/stat after the last ')' (the command name may hold spaces and
// parentheses) and the VmRSS/VmHWM lines of /proc/<pid>/status. Must never trust the files
// to be well formed: a short or odd line leaves the sample invalid.
#include "bench/process_sample.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

namespace vexa::bench {
namespace {

std::string ReadSmallFile(const std::string& path) {
    std::string text;
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return text;
    }
    char chunk[4096];
    for (int i = 0; i < 64; ++i) { // /proc status files are a few KiB
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
        text.append(chunk, n);
        if (n < sizeof chunk) {
            break;
        }
    }
    std::fclose(file);
    return text;
}

bool ParseUnsigned(std::string_view text, std::uint64_t& value) {
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc{} && ptr != text.data();
}

// The number after "Key:" in /proc/<pid>/status, in kB.
bool StatusField(std::string_view status, std::string_view key, std::uint64_t& value) {
    const std::size_t at = status.find(key);
    if (at == std::string_view::npos) {
        return false;
    }
    std::size_t pos = at + key.size();
    while (pos < status.size() && (status[pos] == ' ' || status[pos] == '\t')) {
        ++pos;
    }
    return ParseUnsigned(status.substr(pos), value);
}

} // namespace

TProcessSample SampleProcess(int pid) {
    TProcessSample sample;
    if (pid <= 0) {
        return sample;
    }
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = ReadSmallFile(base + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return sample;
    }
    // After ") " come field 3 (state) onwards; utime and stime are fields 14 and 15.
    std::string_view rest(stat);
    rest.remove_prefix(close + 1);
    std::uint64_t ticks[2] = {};
    int field = 2;
    std::size_t pos = 0;
    int found = 0;
    while (pos < rest.size() && field < 15) {
        while (pos < rest.size() && rest[pos] == ' ') {
            ++pos;
        }
        const std::size_t end = rest.find(' ', pos);
        const std::string_view token =
            rest.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        ++field;
        if (field == 14 || field == 15) {
            if (!ParseUnsigned(token, ticks[field - 14])) {
                return sample;
            }
            ++found;
        }
        if (end == std::string_view::npos) {
            break;
        }
        pos = end;
    }
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (found != 2 || ticksPerSecond <= 0) {
        return sample;
    }
    const std::string status = ReadSmallFile(base + "/status");
    if (!StatusField(status, "VmRSS:", sample.RssKb)) {
        return sample;
    }
    StatusField(status, "VmHWM:", sample.HwmKb);
    sample.CpuSeconds =
        static_cast<double>(ticks[0] + ticks[1]) / static_cast<double>(ticksPerSecond);
    sample.Valid = true;
    return sample;
}

double OwnCpuSeconds() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) {
        return 0;
    }
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

} // namespace vexa::bench
