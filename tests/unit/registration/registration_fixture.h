// Shared set-up of the registration tests: empty tables, a fixed clock, and settings that
// name the delivered Russian language file (messages 15 and 16) with TimeoutIn 120. Whatever
// a test changes globally is put back in TearDown.
#pragma once

#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "server/core/settings.h"
#include "server/tables/tables.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace vexa::test {

inline std::filesystem::path RussianLanguageFile() {
    return std::filesystem::path(VEXA_SOURCE_DIR) / "resources" / "Language" / "Russian.lng";
}

class TRegistrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetTables();
        SavedSettings = *CurrentSettings();
        SavedPaths = Paths();
        TSettings settings = SavedSettings;
        settings.LngFileName = RussianLanguageFile().string();
        settings.TimeOutIn = 120;
        PublishSettings(settings);
        SetClock(&Clock);
    }
    void TearDown() override {
        SetClock(nullptr);
        PublishSettings(SavedSettings);
        SetPaths(SavedPaths);
        ResetTables();
    }

    // A slot's short string as UTF-8, for comparison with the texts people see.
    template <typename TShort>
    static std::string Shown(const TShort& text) {
        return Cp1251ToUtf8(text.View());
    }

    TFixedClock Clock{EncodeDateTime({2024, 3, 5, 7, 8, 9, 123})};
    TSettings SavedSettings;
    TPaths SavedPaths;
};

} // namespace vexa::test
