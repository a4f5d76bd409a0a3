// What the windows ask of the server's life: the commands of the menus and whether the
// services run. The windowed runner hands the real life over its loop; tests hand a fake.
#pragma once

#include "server/core/language.h"
#include "server/plugins/companions.h"

#include <functional>
#include <string>
#include <vector>

namespace vexa {

class TMainLoop;
class TServerLife;

class TServiceControl {
  public:
    virtual ~TServiceControl() = default;
    virtual void StartServices() = 0;
    virtual void StopServices() = 0;
    virtual void Exit() = 0;
    virtual void Restart() = 0;
    // Read on the GUI thread only.
    virtual bool ServicesRunning() const = 0;
    // The windows' hook, called on the GUI thread after the services started or stopped.
    virtual void SetServicesChanged(std::function<void()> changed) = 0;
    // The language files there are, and the switch to one of them (false: not one of them,
    // nothing changed). Done at once: the window re-captions itself right after.
    virtual std::vector<TLanguageSet> Languages() const = 0;
    virtual bool SwitchLanguage(const std::string& fileName) = 0;
    // "Update" of the help menu for a main window at that place.
    virtual TRunResult CheckForUpdate(int left, int top, int width, int height) = 0;
    // A display tick soon: the operator changed rows and wants to see them.
    virtual void RedrawSoon() = 0;
};

// The real life on its loop. The commands are posted to the loop rather than called, so
// that they run in a round of the loop like its timers (and the loop re-arms after them);
// the loop runs on the GUI thread, so the hook and ServicesRunning need no lock.
class TLifeControl final : public TServiceControl {
  public:
    TLifeControl(TMainLoop& loop, TServerLife& life) : Loop(loop), Life(life) {}
    void StartServices() override;
    void StopServices() override;
    void Exit() override;
    void Restart() override;
    bool ServicesRunning() const override;
    void SetServicesChanged(std::function<void()> changed) override;
    std::vector<TLanguageSet> Languages() const override;
    bool SwitchLanguage(const std::string& fileName) override;
    TRunResult CheckForUpdate(int left, int top, int width, int height) override;
    void RedrawSoon() override;

  private:
    TMainLoop& Loop;
    TServerLife& Life;
};

} // namespace vexa
