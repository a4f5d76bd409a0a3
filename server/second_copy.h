// Finding another copy of this server that serves the same installation folder, so that a
// second launch hands over to the viewer instead of fighting over ports and table files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vexa {

// The installation folder a process was started for, read the way TPaths::FromCommandLine
// reads it: its last --home option (relative to its working folder), else its VEXA_HOME,
// else the folder of its executable. Empty when the process cannot be read.
std::filesystem::path HomeOfProcess(int pid);

// The home folder from a command line and an environment value, relative paths taken from
// workingDir. Pure: the reading of /proc is done by HomeOfProcess.
std::filesystem::path HomeFromArguments(const std::vector<std::string>& arguments,
                                        const std::string& homeVariable,
                                        const std::filesystem::path& workingDir,
                                        const std::filesystem::path& exeFolder);

// Pid of another process that runs the same executable as this one for the same
// installation folder, or 0 when there is none.
int OtherCopyOfServer(const std::filesystem::path& home);

} // namespace vexa
