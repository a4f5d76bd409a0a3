/*
 * Writes each operator-view event as one timestamped line on stderr, with every shown caller
 * holding one mutex so that lines from different threads do not interleave. Status panels are
 * remembered, so a repeated panel text prints nothing.
 */
#include "server/core/headless_view.h"

#include "platform/clock.h"
#include "platform/text_format.h"

#include <cstdio>

namespace vexa {

void THeadlessView::Print(std::string_view what, std::string_view text) {
    const std::string line =
        StrFormat("[%s] %.*s: %.*s\n", FormatDateTime(Now()).c_str(), static_cast<int>(what.size()),
                  what.data(), static_cast<int>(text.size()), text.data());
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void THeadlessView::ShowStatus(int panel, std::string_view text) {
    std::scoped_lock lock(Lock);
    // Panels are refreshed often with the same text; only changes are worth a line.
    if (panel >= 0 && panel < 9) {
        if (Panels[panel] == text) {
            return;
        }
        Panels[panel] = std::string(text);
    }
    Print(StrFormat("panel %d", panel), text);
}

void THeadlessView::ShowProgress(int percent, std::string_view text) {
    std::scoped_lock lock(Lock);
    Print(StrFormat("start-up %d%%", percent), text);
}

// The image argument is ignored; only the text is printed.
void THeadlessView::ShowMessageBox(std::string_view text, std::string_view) {
    std::scoped_lock lock(Lock);
    Print("message", text);
}

void THeadlessView::AddTerminalLine(std::string_view line) {
    std::scoped_lock lock(Lock);
    Print("terminal", line);
}

} // namespace vexa
