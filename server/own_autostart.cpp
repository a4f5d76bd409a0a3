/*
 * Names this installation's autostart entry and user unit after the last component of its folder,
 * and writes or removes the autostart entry that reruns this program with --home set to that
 * folder.
 */
#include "server/own_autostart.h"

#include "platform/autostart.h"
#include "platform/paths.h"

#include <filesystem>

namespace vexa {
namespace {

// "/opt/vexa/" and "/opt/vexa" are the same installation.
std::string InstallationFolderName() {
    std::filesystem::path home = Paths().Home().lexically_normal();
    // A trailing separator survives normalisation as an empty filename, so "/opt/vexa/" steps back
    // to "/opt/vexa" and yields "vexa".
    if (!home.has_filename()) {
        home = home.parent_path();
    }
    return home.filename().string();
}

} // namespace

std::string OwnAutostartName() {
    return "Vexa Server-" + InstallationFolderName();
}

std::string OwnUserUnitName() {
    return "vexa-server-" + UnitNamePart(InstallationFolderName()) + ".service";
}

bool WriteOwnAutostart() {
    std::error_code error;
    // The running program's path; when it cannot be read, nothing is written.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return false;
    }
    return WriteAutostartEntry(OwnAutostartName(), program, {"--home", Paths().Home().string()});
}

bool RemoveOwnAutostart() {
    return RemoveAutostartEntry(OwnAutostartName());
}

} // namespace vexa
