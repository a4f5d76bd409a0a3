// Language files: the list, selection by name, message and caption fallbacks, and the two
// delivered files (complete, non-empty, Russian captions as the system has always shown them).
#include "server/core/language.h"
#include "tests/support/temp_folder.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa {
namespace {

const std::filesystem::path DataFolder = std::filesystem::path(VEXA_TEST_DATA) / "language";
const std::filesystem::path DeliveredFolder =
    std::filesystem::path(VEXA_SOURCE_DIR) / "resources" / "Language";

// A private folder per test, removed afterwards.
class LanguageFolderTest : public ::testing::Test {
  protected:
    // Binary mode writes the text byte for byte with no newline translation. The temporary stream
    // is flushed and closed at the end of the statement.
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(Folder / name, std::ios::binary) << text;
    }

    // Temp must be declared before Folder, because members initialise in declaration order and
    // Folder is copied from Temp.Path().
    test_support::TTempFolder Temp{"vexa-language"};
    const std::filesystem::path Folder = Temp.Path();
};

// Only regular files ending in .lng, in any letter case, are listed, sorted by path: a.LNG, then
// b.lng, then c.lng. The .txt file, the .lng.bak file, the folder.lng directory and the FIFO are
// skipped. A file without the Lng key is still listed, under the name "Unknown".
TEST_F(LanguageFolderTest, ListTakesEveryLngFileSortedAndNamesMissingLngUnknown) {
    Write("b.lng", "[Main]\nLng=Beta\n");
    Write("a.LNG", "[Main]\nLng=Alpha\n");
    std::filesystem::copy_file(DataFolder / "no_lng.lng", Folder / "c.lng");
    Write("notes.txt", "[Main]\nLng=NotALanguage\n");
    Write("d.lng.bak", "[Main]\nLng=Backup\n");
    // A directory with a .lng suffix checks that the entry's type is tested, not just its name.
    std::filesystem::create_directory(Folder / "folder.lng");
    // A FIFO must neither be listed nor block the listing.
    ASSERT_EQ(::mkfifo((Folder / "pipe.lng").c_str(), 0600), 0);

    // Each entry pairs the full path string with the language name read from the file.
    const TLanguageList list = BuildLanguageList(Folder);

    const TLanguageList expected = {{(Folder / "a.LNG").string(), "Alpha"},
                                    {(Folder / "b.lng").string(), "Beta"},
                                    {(Folder / "c.lng").string(), "Unknown"}};
    EXPECT_EQ(list, expected);
}

// Folder is the fresh, empty temporary folder, and "absent" does not exist. Neither case throws;
// both give an empty list.
TEST_F(LanguageFolderTest, MissingOrEmptyFolderGivesEmptyList) {
    EXPECT_TRUE(BuildLanguageList(Folder).empty());
    EXPECT_TRUE(BuildLanguageList(Folder / "absent").empty());
}

// SelectLanguage takes a list, a name and a start-up flag, and returns a list entry or nullopt.
TEST(LanguageSelect, UnknownNameTakesFirstOnlyAtStartUp) {
    const TLanguageList list = {{"/x/English.lng", "English"},
                                {"/x/Russian.lng", "Русский"},
                                {"/x/Russian2.lng", "Русский"}};

    // An exact match wins, the first of repeated names.
    EXPECT_EQ(SelectLanguage(list, "Русский", false), list[1]);
    // The start-up flag makes no difference when the name matches exactly.
    EXPECT_EQ(SelectLanguage(list, "Русский", true), list[1]);
    // No match: start-up falls back to the first file, a settings reload changes nothing.
    EXPECT_EQ(SelectLanguage(list, "Deutsch", true), list[0]);
    EXPECT_EQ(SelectLanguage(list, "Deutsch", false), std::nullopt);
    // Names compare exactly.
    EXPECT_EQ(SelectLanguage(list, "english", false), std::nullopt);
    // An empty list gives nullopt even at start-up, since there is no first file to fall back on.
    EXPECT_EQ(SelectLanguage({}, "English", true), std::nullopt);

    // The settings dialog's list selects the last entry of a repeated name.
    EXPECT_EQ(LanguageListIndex(list, "Русский"), 2);
    EXPECT_EQ(LanguageListIndex(list, "English"), 0);
    // Returns -1 when the name is absent. The index is zero-based.
    EXPECT_EQ(LanguageListIndex(list, "Deutsch"), -1);
}

// The fallback text is "Message <code>" when the file cannot be read as a regular file or lacks
// the key. no_lng.lng has no Lng key but still supplies message 1. A key that is present with an
// empty value returns "", not the fallback.
TEST_F(LanguageFolderTest, MessageFallsBackWhenFileSectionOrKeyIsMissing) {
    ASSERT_EQ(::mkfifo((Folder / "pipe.lng").c_str(), 0600), 0);
    Write("empty_value.lng", "[Messages]\n7=\n");
    const struct {
        std::filesystem::path File;
        int Code;
        std::string Expected;
    } cases[] = {
        {DataFolder / "no_messages.lng", 7, "Message 7"},
        {DataFolder / "no_messages.lng", 1, "Message 1"},
        {DataFolder / "no_lng.lng", 7, "Message 7"},
        {DataFolder / "no_lng.lng", 1, "First message"},
        {Folder / "absent.lng", 45, "Message 45"},
        {Folder, 10, "Message 10"},              // a folder, not a file
        {Folder / "pipe.lng", 12, "Message 12"}, // must not block
        {Folder / "empty_value.lng", 7, ""},     // present but empty stays empty
    };
    for (const auto& c : cases) {
        // Streaming the path writes it quoted, which identifies the row when a check fails.
        EXPECT_EQ(GetMessage(c.File, c.Code), c.Expected) << c.File << " " << c.Code;
    }
}

// The file is parsed once per change, not per message; an edit (a new time or a new size)
// is read again. The times are set by hand: two writes may share one clock tick.
TEST_F(LanguageFolderTest, MessageIsReadAgainWhenTheFileChanges) {
    const auto file = Folder / "live.lng";
    Write("live.lng", "[Messages]\n3=Old\n");
    // The first write time is kept so that later writes can be stamped with chosen times.
    const auto written = std::filesystem::last_write_time(file);
    EXPECT_EQ(GetMessage(file, 3), "Old");

    Write("live.lng", "[Messages]\n3=New\n");
    // "Old" and "New" are both three bytes long, and the time is restored. The cache therefore
    // sees no change and keeps serving the first parse.
    std::filesystem::last_write_time(file, written);
    EXPECT_EQ(GetMessage(file, 3), "Old") << "the same time and size were parsed again";

    // Only the time moves, by two seconds, and that alone counts as an edit.
    std::filesystem::last_write_time(file, written + std::chrono::seconds(2));
    EXPECT_EQ(GetMessage(file, 3), "New");

    // "Newer" is longer than "New", so the size differs even though the time equals the previous
    // stamp.
    Write("live.lng", "[Messages]\n3=Newer\n");
    std::filesystem::last_write_time(file, written + std::chrono::seconds(2));
    EXPECT_EQ(GetMessage(file, 3), "Newer");

    // Once the file is gone, the cached text is no longer served and the fallback appears.
    std::filesystem::remove(file);
    EXPECT_EQ(GetMessage(file, 3), "Message 3");
}

// Values are trimmed of blanks first. Then one matching pair of double or single quotes around the
// whole value is removed, keeping the inner spaces. Unmatched or mixed quotes stay. A lone quote
// stays, since it cannot be both ends. Doubled quotes lose only the outer pair.
TEST(LanguageText, BlanksAreTrimmedAndOnePairOfQuotesRemoved) {
    const struct {
        std::string Line;
        std::string Expected;
    } cases[] = {
        {"1=plain", "plain"},
        {"1=   padded   ", "padded"},
        {"1=\"Шлюзов всего: \"", "Шлюзов всего: "},
        {"1=\" leading\"", " leading"},
        {"1='single'", "single"},
        {"1=\"\"", ""},
        {"1=\"unbalanced", "\"unbalanced"},
        {"1=\"mixed'", "\"mixed'"},
        {"1=\"\"twice\"\"", "\"twice\""},
        {"1=\"", "\""},
        {"1=inner \"quotes\" stay", "inner \"quotes\" stay"},
    };
    for (const auto& c : cases) {
        TIniFile ini;
        // ASSERT stops the test at the first text that fails to load.
        ASSERT_TRUE(ini.LoadFromText("[Messages]\n" + c.Line + "\n"));
        EXPECT_EQ(GetMessage(ini, 1), c.Expected) << c.Line;
    }
}

// In no_s5.lng every header key except S5 reads as "Column N". The missing S5 leaves only that
// header empty and does not fail the whole read. A missing file gives nullopt.
TEST(LanguageColumns, MissingS5LeavesOnlyColumnFiveWithoutHeader) {
    const auto headers = ReadColumnHeaders(DataFolder / "no_s5.lng");
    ASSERT_TRUE(headers.has_value());
    for (std::size_t column = 0; column < ColumnHeaderCount; ++column) {
        EXPECT_EQ((*headers)[column], column == 5 ? "" : "Column " + std::to_string(column))
            << column;
    }
    EXPECT_EQ(ReadColumnHeaders(DataFolder / "absent.lng"), std::nullopt);
}

// Texts come back one per required key, in the key list's order, with "" for each key the file
// lacks. In no_messages.lng only N7 has text.
TEST(LanguageInterface, TextsFollowTheKeyListAndMissingKeysAreEmpty) {
    const auto texts = ReadInterfaceTexts(DataFolder / "no_messages.lng");
    ASSERT_TRUE(texts.has_value());
    const auto keys = RequiredInterfaceKeys();
    ASSERT_EQ(texts->size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ((*texts)[i].Key, keys[i]);
        // Only N7 is expected to carry text in this fixture; every other required key must read as
        // empty.
        EXPECT_EQ((*texts)[i].Text, keys[i] == "N7" ? "Quit" : "") << keys[i];
    }
    EXPECT_EQ(InterfaceText(*texts, "N7"), "Quit");
    EXPECT_EQ(InterfaceText(*texts, "NoSuchKey"), "");
    // A missing file changes nothing.
    EXPECT_EQ(ReadInterfaceTexts(DataFolder / "absent.lng"), std::nullopt);
}

// The column headers travel through the interface key list, so every key S0 up to
// S(ColumnHeaderCount-1) must be in it.
TEST(LanguageInterface, KeyListHasNoDuplicatesAndHoldsAllColumnHeaders) {
    const auto keys = RequiredInterfaceKeys();
    const std::set<std::string_view> unique(keys.begin(), keys.end());
    // If the set is as large as the list, no key repeats.
    EXPECT_EQ(unique.size(), keys.size());
    for (std::size_t column = 0; column < ColumnHeaderCount; ++column) {
        EXPECT_TRUE(unique.count("S" + std::to_string(column))) << column;
    }
    // Keys the windows do not have must not be applied.
    for (const char* absent : {"T3", "L6", "CB4", "CB10", "CB11", "S22"}) {
        EXPECT_FALSE(unique.count(absent)) << absent;
    }
}

// Only the exact name "Русский" gives the Cyrillic caption. Any other name, including an empty
// one, gives the Latin caption.
TEST(LanguageCaption, RussianNameGivesCyrillicCaption) {
    EXPECT_EQ(WindowCaption("Русский"), "КОРВЕЛ - Vexa Server");
    EXPECT_EQ(WindowCaption("English"), "Korvel - Vexa Server");
    EXPECT_EQ(WindowCaption("Unknown"), "Korvel - Vexa Server");
    EXPECT_EQ(WindowCaption(""), "Korvel - Vexa Server");
}

// The first %d takes the match number (3) and the second takes the total (12). %% becomes %. Other
// % sequences, a third %d and a lone trailing % all stay literal, so a %s or %n from a language
// file stays inert.
TEST(LanguageSearchPanel, MatchCountFormatNeverReachesPrintf) {
    const struct {
        std::string Format;
        std::string Expected;
    } cases[] = {
        {"(%d of %d)", "(3 of 12)"},
        {"(%d из %d)", "(3 из 12)"},
        {"%d", "3"},
        {"no placeholders", "no placeholders"},
        {"%s %n %x", "%s %n %x"},
        {"%d/%d/%d", "3/12/%d"},
        {"100%% %d", "100% 3"},
        {"trailing %", "trailing %"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatMatchCount(c.Format, 3, 12), c.Expected) << c.Format;
    }
}

// The two files delivered with the server.
class DeliveredLanguageTest : public ::testing::TestWithParam<const char*> {
  protected:
    // GetParam() is a file name supplied by the instantiation below.
    std::filesystem::path File() const { return DeliveredFolder / GetParam(); }
};

// Exactly two files are expected, with English sorted before Russian by path.
TEST(DeliveredLanguages, ListHoldsEnglishAndRussian) {
    const TLanguageList list = BuildLanguageList(DeliveredFolder);
    const TLanguageList expected = {{(DeliveredFolder / "English.lng").string(), "English"},
                                    {(DeliveredFolder / "Russian.lng").string(), "Русский"}};
    EXPECT_EQ(list, expected);
}

// ValueExists tells a missing key apart from one whose value is empty, so both checks are needed
// for each interface key and each message the server uses.
TEST_P(DeliveredLanguageTest, HasEveryKeyAndMessageNonEmpty) {
    TIniFile ini(File());
    ASSERT_TRUE(ini.Loaded()) << File();
    // The empty default makes a missing Lng key fail this check.
    EXPECT_FALSE(ReadLanguageName(ini, "").empty());
    for (const std::string_view key : RequiredInterfaceKeys()) {
        EXPECT_TRUE(ini.ValueExists(LanguageInterfaceSection, key)) << key;
        EXPECT_FALSE(ReadLanguageText(ini, LanguageInterfaceSection, key, "").empty()) << key;
    }
    for (const int code : UsedMessageNumbers()) {
        EXPECT_TRUE(ini.ValueExists(LanguageMessagesSection, std::to_string(code))) << code;
        EXPECT_FALSE(GetMessage(ini, code).empty()) << code;
    }
    // This overload takes the loaded ini and returns the headers directly, not an optional.
    for (const std::string& header : ReadColumnHeaders(ini)) {
        EXPECT_FALSE(header.empty());
    }
}

TEST_P(DeliveredLanguageTest, HasNoKeyOutsideTheLists) {
    // A misspelt key would silently leave its control with an empty caption.
    TIniFile ini(File());
    ASSERT_TRUE(ini.Loaded());
    // This is the reverse of the previous check: every key found in either section must appear in
    // the required list or among the used message numbers.
    const auto required = RequiredInterfaceKeys();
    const std::set<std::string_view> keys(required.begin(), required.end());
    for (const std::string& key : ini.SectionKeys(LanguageInterfaceSection)) {
        EXPECT_TRUE(keys.count(key)) << key;
    }
    // Message keys are compared as the decimal text of each used number.
    std::set<std::string> codes;
    for (const int code : UsedMessageNumbers()) {
        codes.insert(std::to_string(code));
    }
    for (const std::string& key : ini.SectionKeys(LanguageMessagesSection)) {
        EXPECT_TRUE(codes.count(key)) << key;
    }
}

// After formatting with 4 and 9, both numbers must appear and no % may remain. That shows the AGS9
// text holds exactly the two placeholders and no other % sequence.
TEST_P(DeliveredLanguageTest, SearchResultFormatHasTwoNumbers) {
    TIniFile ini(File());
    const std::string format = ReadLanguageText(ini, LanguageInterfaceSection, "AGS9", "");
    const std::string text = FormatMatchCount(format, 4, 9);
    EXPECT_NE(text.find('4'), std::string::npos) << text;
    EXPECT_NE(text.find('9'), std::string::npos) << text;
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
}

// Runs each parameterised test above once for each delivered file.
INSTANTIATE_TEST_SUITE_P(Files, DeliveredLanguageTest,
                         ::testing::Values("Russian.lng", "English.lng"));

// Some captions carry leading or trailing spaces. Given the trimming rule, those survive only if
// they are quoted in the file.
TEST(DeliveredLanguages, RussianCaptionsAreTheSystemsOwn) {
    const auto texts = ReadInterfaceTexts(DeliveredFolder / "Russian.lng");
    ASSERT_TRUE(texts.has_value());
    const struct {
        const char* Key;
        const char* Caption;
    } cases[] = {
        {"N1", "Файл"},
        {"N7", "Выход"},
        {"N2", "Старт"},
        {"N5", "Стоп"},
        {"N13", "Сохранить таблицу шлюзов"},
        {"N17", "Панель поиска вкл/выкл"},
        {"N22", "Добавить нерегистрируемое подключение"},
        {"AGS1", "Ниже"},
        {"S2", "Шлюз №"},
        {"S11", "Входящий, кБ"},
        {"S21", "Примечание"},
        {"F2", "Настройки"},
        {"B72", "Отмена"},
        {"T2", "Настройки запуска"},
        {"L5", "Язык интерфейса "},
        {"RG1", " Настройки получения обновлений "},
        {"CB16", "Автоматически присваивать порт начиная с"},
        {"L18", "Связь не установлена"},
        {"RG41", "Представление данных"},
        {"L66", "Архив открывается..."},
        {"RG111", " Тип подключения "},
        {"B112", "Отменить"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InterfaceText(*texts, c.Key), c.Caption) << c.Key;
    }
}

TEST(DeliveredLanguages, RussianPanelTextsComposeAsTheWindowShowsThem) {
    const auto file = DeliveredFolder / "Russian.lng";
    // Callers append the number straight after messages 12 to 14 and ": " after 9 and 10.
    EXPECT_EQ(GetMessage(file, 14) + "0", "Шлюзов всего: 0");
    EXPECT_EQ(GetMessage(file, 13) + "5", "Шлюзов на связи: 5");
    EXPECT_EQ(GetMessage(file, 12) + "2", "Клиентов подключено: 2");
    // Message 20 is used whole, with nothing appended.
    EXPECT_EQ(GetMessage(file, 20), "Статус сервера: Остановлен");
    EXPECT_EQ(GetMessage(file, 40) + " 0.00 " + GetMessage(file, 41) + GetMessage(file, 42) +
                  " 0.00 " + GetMessage(file, 41),
              "Входящая: 0.00 байт/с. Исходящая: 0.00 байт/с.");
    EXPECT_EQ(GetMessage(file, 48), "О программе:");
    EXPECT_EQ(GetMessage(file, 24), "Версия продукта:");
}

} // namespace
} // namespace vexa
