// What the import modules make of sheets without a window: the module's texts and their
// fallback, the port text split by the markers, the lines of both imports, the check texts
// and the gateway numbers.
#include "modules/frame/import_rows.h"
#include "modules/frame/module_texts.h"
#include "tests/support/temp_folder.h"

#include <fstream>
#include <gtest/gtest.h>

namespace vexa {
namespace {

// VEXA_SOURCE_DIR comes from the build, so the test reads the module's real language files.
std::filesystem::path SetloomLanguageFolder() {
    return std::filesystem::path(VEXA_SOURCE_DIR) / "modules/setloom/Language";
}

// A text missing from the loaded file reads as its section name followed by its key, for example
// "Messages99" or "InterfaceF1".
TEST(ModuleTexts, TheLanguageIsChosenByNameAndMissingTextsReadAsTheirKeys) {
    TModuleTexts russian;
    ASSERT_TRUE(russian.Load(SetloomLanguageFolder(), "Setloom", "Русский"));
    EXPECT_EQ(russian.Interface("B2"), "Загрузить");
    // Quoted values keep their blanks, and the quote inside.
    EXPECT_EQ(russian.Message(1), "Чтение листа \"");
    // The trailing blank must survive the load.
    EXPECT_EQ(russian.Message(18), "Найдено проблем: ");
    EXPECT_EQ(russian.Message(99), "Messages99");

    TModuleTexts english;
    ASSERT_TRUE(english.Load(SetloomLanguageFolder(), "Setloom", "English"));
    EXPECT_EQ(english.Interface("B2"), "Load");

    // With no file for the language, Load fails and every text falls back to its key.
    TModuleTexts none;
    EXPECT_FALSE(none.Load(SetloomLanguageFolder(), "Setloom", "Deutsch"));
    EXPECT_EQ(none.Interface("F1"), "InterfaceF1");
    EXPECT_EQ(none.Message(7), "Messages7");
    EXPECT_FALSE(none.Load(SetloomLanguageFolder(), "Memloom", "Русский"))
        << "another module's files";

    test_support::TTempFolder temp{"vexa-module-texts"};
    // The file holds only an [Interface] section with no language name, yet it is still listed,
    // under the name Unknown.
    std::ofstream(temp.Path() / "Setloom_x.lng") << "[Interface]\nF1=без имени\n";
    const auto languages = vexa::ModuleLanguages(temp.Path(), "Setloom");
    ASSERT_EQ(languages.size(), 1u);
    EXPECT_EQ(languages[0].Name, "Unknown");
}

// Blanks are dropped before the digits are taken. ":" also separates the channel port, as in "2 0
// 0 0 0 : 3 0 0 0 0". A second channel marker is ignored. The channel part is cut at five
// characters, so "3000012345" gives "30000" and "ёжик" comes through whole.
TEST(ImportRows, PortTextsSplitByTheMarkers) {
    const TPortMarkers markers{"порт", "канал", "порт"};
    struct TCase {
        const char* Text;
        const char* Server;
        const char* Channel;
    };
    const TCase cases[] = {
        {"порт 20000 канал 30000", "20000", "30000"},
        {"порт20000канал30000", "20000", "30000"},
        {"  порт 20000 канал 3000012345", "20000", "30000"}, // at most 5 after the separator
        {"порт 20000", "20000", ""},                         // no channel port
        {"порт 20000 канал 30000 канал 1", "20000", "30000"},
        {"порт 2 0 0 0 0 : 3 0 0 0 0", "20000", "30000"},
        {"порт канал", "", ""},
        {"порт 20000 канал ёжик", "20000", "ёжик"}, // characters, not bytes
    };
    for (const TCase& c : cases) {
        const auto [server, channel] = SplitPortText(c.Text, markers);
        EXPECT_EQ(server, c.Server) << c.Text;
        EXPECT_EQ(channel, c.Channel) << c.Text;
    }
}

// Going by the expected lines, the header, the phone row, the upper-case "ПОРТ" row and the empty
// row are all left out. Number counts the lines taken (1, 2), not their sheet rows, and names are
// trimmed.
TEST(ImportRows, ConfigurationLinesAreTheRowsWithTheMarker) {
    TSheet sheet{"Подключения",
                 {{"Наименование", "Порты"},
                  {" Ввод 1 ", "порт 21001 канал 31001"},
                  {"Телефон", "+7 916"},
                  {"Ввод 2", "ПОРТ 21002"}, // the marker is matched as written
                  {},
                  {"Ввод 3", "порт 21003"}}};
    const auto lines = ReadPortLines(sheet, {"порт", "канал", "порт"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].Number, 1);
    EXPECT_EQ(lines[0].Name, "Ввод 1");
    EXPECT_EQ(lines[0].ServerPort, "21001");
    EXPECT_EQ(lines[0].ChannelPort, "31001");
    EXPECT_EQ(lines[1].Number, 2);
    EXPECT_EQ(lines[1].Name, "Ввод 3");
    EXPECT_TRUE(ReadPortLines(sheet, {"", "канал", "порт"}).empty())
        << "without a marker nothing is taken";
    // When the language file is missing, the markers read as their keys, Messages2 to Messages4,
    // which no sheet holds.
    EXPECT_TRUE(ReadPortLines(sheet, {"Messages2", "Messages3", "Messages4"}).empty())
        << "a module without its language file imports nothing";
}

// Codes 0 to 5 each have their own text; any other code, such as 255 or -1, gives the check-error
// text.
TEST(ImportRows, CheckTextsByCode) {
    TModuleTexts texts;
    ASSERT_TRUE(texts.Load(SetloomLanguageFolder(), "Setloom", "Русский"));
    EXPECT_EQ(CheckResultText(0, texts), "OK");
    EXPECT_EQ(CheckResultText(1, texts), "Порты совпадают");
    EXPECT_EQ(CheckResultText(2, texts), "Порт сервера вне 1025..65535");
    EXPECT_EQ(CheckResultText(3, texts), "Порт сервера уже используется");
    EXPECT_EQ(CheckResultText(4, texts), "Порт канала вне 1025..65535");
    EXPECT_EQ(CheckResultText(5, texts), "Порт канала уже используется");
    EXPECT_EQ(CheckResultText(255, texts), "Ошибка проверки");
    EXPECT_EQ(CheckResultText(-1, texts), "Ошибка проверки");
}

// The header row is skipped. A row whose gateway cell starts with the marker is dropped. Cells are
// trimmed, columns past the fifth are cut off, and the gateway keeps its case. A short row is
// padded with empty fields.
TEST(ImportRows, NotesLinesSkipMarkedRowsAndKeepAPendingLineWhenEmpty) {
    TSheet sheet{"Описания",
                 {{"№", "Шлюз", "ID", "Описание", "Примечание", "лишнее"},
                  {" 7 ", " 1000000a ", "id", " ПС ", " на вводе ", "x"},
                  {"8", "# старый", "id", "нет", "нет"},
                  {"", "2000000B"}}};
    const auto lines = ReadNotesLines(sheet, "#");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (TNotesLine{"7", "1000000a", "id", "ПС", "на вводе"}));
    EXPECT_EQ(lines[1], (TNotesLine{"", "2000000B", "", "", ""}));

    // When every data row is marked, one line is still returned: the row's number with every other
    // field empty.
    const TSheet allSkipped{"x", {{"титулы"}, {"1", "#"}}};
    EXPECT_EQ(ReadNotesLines(allSkipped, "#"),
              (std::vector<TNotesLine>{TNotesLine{"1", "", "", "", ""}}));
    // With an empty marker, the "# старый" row is kept too, which makes three lines.
    EXPECT_EQ(ReadNotesLines(sheet, "").size(), 3u) << "an empty marker skips nothing";
}

// Gateway numbers are read as hexadecimal in either case after trimming. A bad digit, an empty
// text, a minus sign or seventeen digits each give 0.
TEST(ImportRows, GatewayNumbersInEitherCase) {
    EXPECT_EQ(GatewayNumberOf("1000000a"), 0x1000000A);
    EXPECT_EQ(GatewayNumberOf("1000000A"), 0x1000000A);
    EXPECT_EQ(GatewayNumberOf(" 90020000 "), 0x90020000);
    EXPECT_EQ(GatewayNumberOf("12G4"), 0);
    EXPECT_EQ(GatewayNumberOf(""), 0);
    EXPECT_EQ(GatewayNumberOf("-12"), 0);
    EXPECT_EQ(GatewayNumberOf("11112222333344445"), 0) << "longer than a number can be";
    // FieldNumber reads decimal after trimming; a trailing letter or a value as large as
    // 99999999999 gives 0.
    EXPECT_EQ(FieldNumber(" 20000 "), 20000);
    EXPECT_EQ(FieldNumber("20000a"), 0);
    EXPECT_EQ(FieldNumber("99999999999"), 0);
}

} // namespace
} // namespace vexa
