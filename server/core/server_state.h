// Process-wide facts about the running server that several threads read: its own external
// address (the source of the frames it sends) and the build number it reports.
#pragma once

#include <string>
#include <string_view>

namespace vexa {

// "0.0.0.0" until the address lookup has found one.
std::string ServerIP();
void SetServerIP(std::string address);

// The build number read from "Assembly.bin" at start-up (0 when missing), for reporting.
int AssemblyNumber();
void SetAssemblyNumber(int number);
// The first line of an "Assembly.bin" text as a build number; 0 when it is not one.
int ParseAssemblyNumber(std::string_view text);

} // namespace vexa
