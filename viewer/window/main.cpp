// VexaViewer: shows the gateway list of a server. The port is the first argument (the
// server starts a viewer so, for itself, when a second copy of it is launched) or, with the
// server's address, the setting in VexaViewer.ini beside the program; the access key always
// comes from that file.
#include "viewer/exchange/viewer_settings.h"
#include "viewer/window/main_window.h"

#include <QApplication>
#include <filesystem>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    std::error_code error;
    std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe", error);
    folder = error ? std::filesystem::current_path() : folder.parent_path();
    // QApplication has taken its own options out of argv by now.
    std::vector<std::string_view> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    const vexa::TViewerSettings settings = vexa::StartupSettings(arguments, folder);
    vexa::TViewerWindow window(settings, folder);
    window.show();
    return QApplication::exec();
}
