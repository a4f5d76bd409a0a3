// Process-wide facts about the running server that several threads read: its own external
// address (the source of the frames it sends) and when it started.
#pragma once

#include <string>

namespace vexa {

// "0.0.0.0" until the address lookup has found one.
std::string ServerIP();
void SetServerIP(std::string address);

} // namespace vexa
