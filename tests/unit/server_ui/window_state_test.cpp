// The window's place in "settings.ini": what is written comes back, a minimised window
// keeps the size it had, and a missing or damaged file gives the defaults.
#include "server/ui/window_state.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

namespace vexa {
namespace {

class WindowStateFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string name = (std::filesystem::temp_directory_path() / "vexa-window-XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        Folder = name;
        File = Folder / WindowStateFileName;
    }
    void TearDown() override { std::filesystem::remove_all(Folder); }
    void Write(const std::string& text) { std::ofstream(File, std::ios::binary) << text; }

    std::filesystem::path Folder;
    std::filesystem::path File;
};

TEST_F(WindowStateFile, WrittenStateComesBackAndOtherKeysStay) {
    Write("[Main]\nColumn3=77\n");
    TWindowState state;
    state.State = 2;
    state.Width = 1300;
    state.Height = 700;
    state.HasPosition = true;
    state.Left = -20;
    state.Top = 45;
    state.ColumnWidths[0] = 60;
    state.ColumnWidths[9] = 240;
    state.ColumnWidths[21] = 4000;
    ASSERT_TRUE(WriteWindowState(File, state));
    EXPECT_EQ(ReadWindowState(File), state);
    EXPECT_TRUE(ReadWindowState(File).Maximised());
    std::ifstream in(File);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Column3"), std::string::npos) << text;
    // Written through a temporary file renamed over: nothing is left beside it.
    int files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(Folder)) {
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST_F(WindowStateFile, MinimisedWindowWritesOnlyItsState) {
    TWindowState normal;
    normal.Width = 900;
    normal.Height = 600;
    normal.HasPosition = true;
    normal.Left = 10;
    normal.Top = 20;
    ASSERT_TRUE(WriteWindowState(File, normal));
    TWindowState minimised;
    minimised.State = 1;
    minimised.Width = 160; // what a minimised window reports; never the next run's size
    minimised.Height = 30;
    ASSERT_TRUE(WriteWindowState(File, minimised));
    const TWindowState read = ReadWindowState(File);
    EXPECT_EQ(read.State, 1);
    EXPECT_FALSE(read.Maximised());
    EXPECT_EQ(read.Width, 900);
    EXPECT_EQ(read.Height, 600);
    EXPECT_EQ(read.Left, 10);
}

TEST_F(WindowStateFile, MissingOrDamagedFileGivesDefaults) {
    const TWindowState defaults;
    EXPECT_EQ(ReadWindowState(File), defaults) << "missing file";

    struct TCase {
        const char* Name;
        std::string Text;
    };
    const TCase cases[] = {
        {"binary garbage", std::string("\x00\xff\x13[\x01=\x02\n\xfe", 9)},
        {"text not numbers", "[Main]\nState=x\nWidth=wide\nHeight=\nLeft=a\nTop=b\n"},
        {"sizes out of range", "[Main]\nState=7\nWidth=-5\nHeight=99999999\nLeft=1\nTop=1e9\n"},
        {"half a size", "[Main]\nWidth=800\n"},
        {"wrong section", "[Other]\nState=2\nWidth=800\nHeight=600\nLeft=3\nTop=4\n"},
        {"column widths out of range or not numbers",
         "[Main]\nColWidth0=0\nColWidth1=-40\nColWidth2=9\nColWidth3=4001\nColWidth4=abc\n"
         "ColWidth5=12.5\nColWidth6=\nColWidth22=100\n"},
    };
    for (const TCase& c : cases) {
        Write(c.Text);
        EXPECT_EQ(ReadWindowState(File), defaults) << c.Name;
    }

    // A damaged file is replaced by a good one at the next write.
    Write(cases[0].Text);
    TWindowState state;
    state.Width = 640;
    state.Height = 480;
    ASSERT_TRUE(WriteWindowState(File, state));
    EXPECT_EQ(ReadWindowState(File).Width, 640);
}

// Each width stands on its own: a damaged one falls back alone, the good ones stay.
TEST_F(WindowStateFile, ColumnWidthsFallBackOneByOne) {
    Write("[Main]\nColWidth2=65\nColWidth3=x\nColWidth7=130\nColWidth8=99999\n");
    const TWindowState read = ReadWindowState(File);
    std::array<int, TWindowState::ColumnCount> expected{};
    expected[2] = 65;
    expected[7] = 130;
    EXPECT_EQ(read.ColumnWidths, expected);
}

} // namespace
} // namespace vexa
