// Feeds arbitrary bytes as a language file and reads it the way the server does: the name,
// every message, every caption, the column headers and the search result format. Any crash,
// overrun or broken fallback is a finding; the reads must accept whatever an operator edits.
#include "fuzz/fuzz_check.h"
#include "platform/text_format.h"
#include "server/core/language.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using vexa::fuzz::Check;
using vexa::fuzz::InputText;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexa;
    const std::string_view text = InputText(data, size);
    TIniFile ini;
    ini.LoadFromText(text);

    const std::string name = ReadLanguageName(ini, UnknownLanguageName);
    (void)WindowCaption(name);

    for (const int code : UsedMessageNumbers()) {
        const std::string message = GetMessage(ini, code);
        // Without the key the fallback names the number.
        if (!ini.ValueExists(LanguageMessagesSection, std::to_string(code))) {
            Check(message == "Message " + std::to_string(code));
        }
    }
    // Numbers the file itself carries, however they are written.
    for (const std::string& key : ini.SectionKeys(LanguageMessagesSection)) {
        if (const auto code = ParseInt32Text(key)) {
            (void)GetMessage(ini, *code);
        }
    }

    const TInterfaceTexts texts = ReadInterfaceTexts(ini);
    Check(texts.size() == RequiredInterfaceKeys().size());
    (void)ReadColumnHeaders(ini);

    // The search result format comes from the file and must never act as a printf format.
    (void)FormatMatchCount(InterfaceText(texts, "AGS9"), 7, 1234567);
    (void)FormatMatchCount(text, -1, 2147483647);
    // The chart's titles and the table-full hint fill numbered places; a format without
    // any "%" comes back as written.
    for (const char* key : {"ChartTitle", "ChartNoData", "ConnFull"}) {
        const std::string format = InterfaceText(texts, key);
        const std::string filled = FillPlaces(format, {"0000ABC2", "05.03.2021"});
        if (format.find('%') == std::string::npos) {
            Check(filled == format);
        }
    }
    (void)FillPlaces(text, {"x"});
    return 0;
}
