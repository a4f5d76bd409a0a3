// Starting a program with the user's session: XDG autostart entries ("name.desktop" in
// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart), the counterpart of a Run value.
// Writes only files named after the given entry name; never runs anything.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

// The folder that holds the entries; empty when neither variable is set.
std::filesystem::path AutostartFolder();

// Writes (replacing) the entry that starts program with the arguments. Arguments are
// quoted as the desktop entry format wants, so folders with blanks survive.
bool WriteAutostartEntry(std::string_view name, const std::filesystem::path& program,
                         const std::vector<std::string>& arguments);
// Removes the entry; true when it is gone (also when it never existed).
bool RemoveAutostartEntry(std::string_view name);

} // namespace vexa
