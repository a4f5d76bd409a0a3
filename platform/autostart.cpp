// XDG autostart entries. The entry is written through WriteFileAtomic: a session that starts
// while we write must read the old entry or the new one, never half of one.
#include "platform/autostart.h"

#include "platform/file_util.h"

#include <cstdlib>

namespace vexa {
namespace {

// Desktop-entry quoting of one Exec argument: inside double quotes, the characters
// `"`, "`", "$" and "\" are escaped with a backslash.
std::string QuoteArgument(std::string_view argument) {
    // For example, a"b$ becomes "a\"b\$", with the outer quotes added.
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// Entry names become file names: a separator would leave the folder.
bool UsableName(std::string_view name) {
    // Only a slash, ".", ".." or an empty name is refused; other characters pass into the file
    // name.
    return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

} // namespace

std::filesystem::path AutostartFolder() {
    // Only absolute values count, so a relative XDG_CONFIG_HOME falls through to HOME. With
    // neither set, the empty path makes every caller return false.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
        return std::filesystem::path(config) / "autostart";
    }
    if (const char* home = std::getenv("HOME"); home && *home == '/') {
        return std::filesystem::path(home) / ".config" / "autostart";
    }
    return {};
}

bool WriteAutostartEntry(std::string_view name, const std::filesystem::path& program,
                         const std::vector<std::string>& arguments) {
    const auto folder = AutostartFolder();
    if (folder.empty() || !UsableName(name)) {
        return false;
    }
    std::error_code error;
    // A failure here is left to the write below, which then fails.
    std::filesystem::create_directories(folder, error);
    std::string exec = QuoteArgument(program.string());
    for (const std::string& argument : arguments) {
        exec += ' ';
        exec += QuoteArgument(argument);
    }
    // The name goes into Name= as given, and the entry is enabled for GNOME sessions.
    std::string text = "[Desktop Entry]\nType=Application\nName=";
    text += name;
    text += "\nExec=" + exec + "\nX-GNOME-Autostart-enabled=true\n";
    return WriteFileAtomic(folder / (std::string(name) + ".desktop"), text);
}

std::filesystem::path UserUnitFolder() {
    const auto autostart = AutostartFolder();
    // Derived from the autostart folder's parent, so both follow the same variable:
    // ~/.config/autostart gives ~/.config/systemd/user.
    return autostart.empty() ? autostart : autostart.parent_path() / "systemd" / "user";
}

std::string UnitNamePart(std::string_view text) {
    static constexpr char Hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Letters, digits, ':' and '_' pass as they are. A '.' passes except as the first
        // character, so a leading dot is escaped.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == ':' || c == '_' || (c == '.' && i > 0);
        // Path separators become '-', so "a/b" gives "a-b".
        if (c == '/') {
            out += '-';
        } else if (plain) {
            out += static_cast<char>(c);
        } else {
            // Every other byte, with each UTF-8 byte handled on its own, becomes \x and two
            // lowercase hex digits; a blank gives "\x20".
            out += "\\x";
            out += Hex[c >> 4];
            out += Hex[c & 0xF];
        }
    }
    return out;
}

bool SetUserUnitEnabled(std::string_view unitFileName, bool enabled) {
    const auto folder = UserUnitFolder();
    if (folder.empty() || !UsableName(unitFileName)) {
        return false;
    }
    const auto unit = folder / std::string(unitFileName);
    std::error_code error;
    // Only a unit file already in the folder can be enabled or disabled.
    if (!std::filesystem::is_regular_file(unit, error)) {
        return false;
    }
    const auto wants = folder / "default.target.wants";
    const auto link = wants / std::string(unitFileName);
    if (!enabled) {
        // Removing a link that is absent sets no error, so disabling twice still returns true.
        std::filesystem::remove(link, error);
        return !error;
    }
    // Any symlink already there counts as enabled, wherever it points.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(link, error))) {
        return true;
    }
    std::filesystem::create_directories(wants, error);
    // Fails, and returns false, when something other than a symlink already has the link's name.
    std::filesystem::create_symlink(unit, link, error);
    return !error;
}

bool RemoveAutostartEntry(std::string_view name) {
    const auto folder = AutostartFolder();
    if (folder.empty() || !UsableName(name)) {
        return false;
    }
    std::error_code error;
    // A missing entry is no error, so the result is true.
    std::filesystem::remove(folder / (std::string(name) + ".desktop"), error);
    return !error;
}

} // namespace vexa
