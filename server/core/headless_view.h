// The operator view of a server without windows: every status and message change becomes
// one timestamped line on stderr, so that an operator (or a test) can follow the server.
#pragma once

#include "server/core/operator_view.h"

#include <mutex>
#include <string>

namespace vexa {

class THeadlessView final : public TOperatorView {
  public:
    void ShowStatus(int panel, std::string_view text) override;
    void ShowProgress(int percent, std::string_view text) override;
    void ShowMessageBox(std::string_view text, std::string_view image) override;
    void AddTerminalLine(std::string_view line) override;
    void CloseTerminal() override {}
    void ShowOptionalColumns(bool, bool) override {}
    void ShowTerminalMenu(bool) override {}

  private:
    void Print(std::string_view what, std::string_view text);
    std::mutex Lock;
    std::string Panels[9];
};

} // namespace vexa
