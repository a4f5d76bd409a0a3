// What the benchmark reads about another process (the server under load) and itself:
// CPU time from /proc/<pid>/stat and resident memory from /proc/<pid>/status. Read-only;
// a process that is gone gives an invalid sample, never an error that stops the run.
#pragma once

#include <cstdint>

namespace vexa::bench {

struct TProcessSample {
    bool Valid = false;
    // utime + stime of every thread of the process, in seconds.
    double CpuSeconds = 0;
    std::uint64_t RssKb = 0;
    // Peak resident memory over the process's life.
    std::uint64_t HwmKb = 0;
};

TProcessSample SampleProcess(int pid);
// CPU time of this process (all threads), seconds.
double OwnCpuSeconds();

} // namespace vexa::bench
