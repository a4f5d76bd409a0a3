/*
 * Forwards the windows' requests to the server life. Start, stop, exit, restart and redraw are
 * posted to the main loop and run in a later round of it. Queries, the services-changed hook, the
 * language switch and the update check call the life directly and return its answer.
 */
#include "server/ui/service_control.h"

#include "server/core/main_loop.h"
#include "server/server_life.h"

namespace vexa {

void TLifeControl::StartServices() {
    Loop.Post([this] { Life.StartServices(); });
}

void TLifeControl::StopServices() {
    Loop.Post([this] { Life.StopServices(); });
}

void TLifeControl::Exit() {
    Loop.Post([this] { Life.Exit(0); });
}

void TLifeControl::Restart() {
    Loop.Post([this] { Life.Restart(); });
}

bool TLifeControl::ServicesRunning() const {
    return Life.ServicesRunning();
}

void TLifeControl::SetServicesChanged(std::function<void()> changed) {
    Life.SetServicesChanged(std::move(changed));
}

std::vector<TLanguageSet> TLifeControl::Languages() const {
    return Life.LanguageList();
}

bool TLifeControl::SwitchLanguage(const std::string& fileName) {
    return Life.SwitchLanguage(fileName);
}

TRunResult TLifeControl::CheckForUpdate(int left, int top, int width, int height) {
    return Life.CheckForUpdate(left, top, width, height);
}

void TLifeControl::RedrawSoon() {
    Loop.Post([this] { Life.RedrawSoon(); });
}

} // namespace vexa
