// This installation's entries for starting with the user's session: the XDG autostart entry
// "Vexa Server-<installation folder name>" and, when one is installed, the systemd user unit
// "vexa-server-<installation folder name, escaped>.service". Named after the folder so that
// two installations on one machine each have their own.
#pragma once

#include <string>

namespace vexa {

// The entry name the first installer used for every installation alike.
inline constexpr const char* OlderAutostartName = "Vexa Server";

std::string OwnAutostartName();
std::string OwnUserUnitName();
// The entry that runs this program for this installation folder; false when it cannot be
// written (or the program's path cannot be found).
bool WriteOwnAutostart();
// False when the entry is still there.
bool RemoveOwnAutostart();

} // namespace vexa
