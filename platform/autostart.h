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

// The folder of the user's own systemd units ($XDG_CONFIG_HOME/systemd/user, else
// ~/.config/systemd/user); empty when neither variable is set.
std::filesystem::path UserUnitFolder();
// A unit name from free text (a folder name): what systemd-escape makes of it, so that
// blanks and other characters a unit name cannot hold come out as "\xNN".
std::string UnitNamePart(std::string_view text);
// Enables or disables an installed user unit as "systemctl --user enable" would for
// WantedBy=default.target: the link in default.target.wants is made or removed. Nothing is
// run; the user's manager follows at its next start. False when the unit is not installed
// (nothing done) or the link cannot be made as asked.
bool SetUserUnitEnabled(std::string_view unitFileName, bool enabled);

} // namespace vexa
