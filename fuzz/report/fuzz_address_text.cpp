// Response bodies of the address services: the text taken from a body is short, has no
// control characters and no surrounding blanks, and the lookup over three hosts ends with
// either "0.0.0.0" or a text that is not private.
#include "fuzz/fuzz_check.h"
#include "server/report/get_ip.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

using vexa::fuzz::Check;
using vexa::fuzz::InputText;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexa;
    const std::string_view input = InputText(data, size);

    if (const auto text = AddressTextFromBody(input)) {
        const bool control = std::any_of(text->begin(), text->end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        });
        const bool blankEdge = !text->empty() && (text->front() == ' ' || text->back() == ' ');
        Check(text->size() <= MaxAddressBody);
        Check(!control);
        Check(!blankEdge);
    }

    // Three bodies split at 0xFF bytes; a missing one is a failed request.
    std::array<std::string_view, 3> bodies{};
    std::string_view rest = input;
    for (auto& body : bodies) {
        const auto cut = rest.find('\xFF');
        body = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    std::size_t asked = 0;
    const std::string result = GetIPWith(
        {"a", "b", "c"}, [&](const std::string&) { return AddressTextFromBody(bodies[asked++]); });
    Check(asked != 0);
    Check(asked <= 3);
    Check(!(result != "0.0.0.0" && IsPrivateAddress(result)));
    return 0;
}
