// A small strict JSON reader for the configuration text: RFC 8259 values, with escapes
// (\uXXXX and surrogate pairs included), bounded depth, nothing allowed after the value.
#include "plugins/pubrelay/pubrelay_config.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <vector>

namespace vexa::pubrelay {
namespace {

// Bounds recursion on outside input: the root is read at depth 0 and each object or array adds
// one, so ReadValue refuses anything nested more than 17 levels deep.
constexpr int MaxDepth = 16;
// The length check in ReadText runs before the closing quote is looked at, so an accepted text
// decodes to at most 65536 bytes.
constexpr std::size_t MaxTextLength = 1u << 16;

// Only the fields that match Kind mean anything. Numbers stay as their written text, so each field
// reader can parse and range-check them itself.
struct TJsonValue {
    enum class TKind { Null, Bool, Number, Text, Array, Object };
    TKind Kind = TKind::Null;
    bool Bool = false;
    std::string Text; // the text, or a number as written
    std::vector<TJsonValue> Items;
    std::map<std::string, TJsonValue> Members; // a repeated name: the last one counts
};

// Encodes one code point as 1 to 4 UTF-8 bytes. For example, U+00E9 gives 0xC0|(0xE9>>6)=0xC3,
// then 0x80|(0xE9&0x3F)=0xA9. Callers turn surrogates into U+FFFD first, so only scalar values
// reach it.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

class TJsonReader {
  public:
    explicit TJsonReader(std::string_view text) : Text(text) {}

    // Exactly one value followed only by whitespace is accepted; "{} x" fails at the 'x'.
    bool ReadDocument(TJsonValue& value) {
        if (!ReadValue(value, 0)) {
            return false;
        }
        SkipSpace();
        if (Pos != Text.size()) {
            return Fail("text after the end of the object");
        }
        return true;
    }

    const std::string& Error() const { return Why; }

  private:
    // Keeps only the first reason, with the offset where it happened, so the outer readers can
    // just return false. It always returns false, which lets callers write return Fail(...).
    bool Fail(std::string why) {
        if (Why.empty()) {
            Why = std::move(why) + " at offset " + std::to_string(Pos);
        }
        return false;
    }

    void SkipSpace() {
        while (Pos < Text.size() &&
               (Text[Pos] == ' ' || Text[Pos] == '\t' || Text[Pos] == '\r' || Text[Pos] == '\n')) {
            ++Pos;
        }
    }

    // substr stops at the end of the text, so a word cut short, such as "tru" at the end, also
    // counts as unknown.
    bool Literal(std::string_view word) {
        if (Text.substr(Pos, word.size()) != word) {
            return Fail("unknown word");
        }
        Pos += word.size();
        return true;
    }

    // Any first character other than { [ " t f n goes to ReadNumber, which reports "a value
    // expected" when nothing number-like is there. A null keeps the default Kind, Null.
    bool ReadValue(TJsonValue& value, int depth) {
        if (depth > MaxDepth) {
            return Fail("nested too deep");
        }
        SkipSpace();
        if (Pos >= Text.size()) {
            return Fail("unexpected end");
        }
        switch (Text[Pos]) {
        case '{':
            return ReadObject(value, depth);
        case '[':
            return ReadArray(value, depth);
        case '"':
            value.Kind = TJsonValue::TKind::Text;
            return ReadText(value.Text);
        case 't':
            value.Kind = TJsonValue::TKind::Bool;
            value.Bool = true;
            return Literal("true");
        case 'f':
            value.Kind = TJsonValue::TKind::Bool;
            return Literal("false");
        case 'n':
            return Literal("null");
        default:
            value.Kind = TJsonValue::TKind::Number;
            return ReadNumber(value.Text);
        }
    }

    // Entered with Pos on the '{'. After a ',' the loop needs a quoted name, so a trailing comma
    // as in {"a":1,} fails with "a name expected".
    bool ReadObject(TJsonValue& value, int depth) {
        value.Kind = TJsonValue::TKind::Object;
        ++Pos;
        SkipSpace();
        if (Pos < Text.size() && Text[Pos] == '}') {
            ++Pos;
            return true;
        }
        for (;;) {
            SkipSpace();
            if (Pos >= Text.size() || Text[Pos] != '"') {
                return Fail("a name expected");
            }
            std::string name;
            if (!ReadText(name)) {
                return false;
            }
            SkipSpace();
            if (Pos >= Text.size() || Text[Pos] != ':') {
                return Fail("':' expected");
            }
            ++Pos;
            TJsonValue member;
            if (!ReadValue(member, depth + 1)) {
                return false;
            }
            // A repeated name replaces the earlier value.
            value.Members[name] = std::move(member);
            SkipSpace();
            if (Pos < Text.size() && Text[Pos] == ',') {
                ++Pos;
                continue;
            }
            if (Pos < Text.size() && Text[Pos] == '}') {
                ++Pos;
                return true;
            }
            return Fail("',' or '}' expected");
        }
    }

    // A trailing comma as in [1,] sends the ']' to ReadValue, which fails in ReadNumber with "a
    // value expected".
    bool ReadArray(TJsonValue& value, int depth) {
        value.Kind = TJsonValue::TKind::Array;
        ++Pos;
        SkipSpace();
        if (Pos < Text.size() && Text[Pos] == ']') {
            ++Pos;
            return true;
        }
        for (;;) {
            TJsonValue item;
            if (!ReadValue(item, depth + 1)) {
                return false;
            }
            value.Items.push_back(std::move(item));
            SkipSpace();
            if (Pos < Text.size() && Text[Pos] == ',') {
                ++Pos;
                continue;
            }
            if (Pos < Text.size() && Text[Pos] == ']') {
                ++Pos;
                return true;
            }
            return Fail("',' or ']' expected");
        }
    }

    // Needs exactly four hexadecimal digits in either case. Checking that end lands four
    // characters on refuses shorter runs such as "12g4". from_chars takes no sign and no 0x prefix
    // for an unsigned value.
    bool ReadHex4(char32_t& out) {
        if (Text.size() - Pos < 4) {
            return Fail("short \\u escape");
        }
        unsigned value = 0;
        const auto [end, error] =
            std::from_chars(Text.data() + Pos, Text.data() + Pos + 4, value, 16);
        if (error != std::errc{} || end != Text.data() + Pos + 4) {
            return Fail("bad \\u escape");
        }
        Pos += 4;
        out = value;
        return true;
    }

    // Entered with Pos on the opening quote; the decoded text is appended to out. Bytes from 0x20
    // up that are not a quote or backslash are copied unchanged.
    bool ReadText(std::string& out) {
        ++Pos; // the opening quote
        for (;;) {
            if (Pos >= Text.size()) {
                return Fail("unterminated text");
            }
            if (out.size() > MaxTextLength) {
                return Fail("text too long");
            }
            const auto c = static_cast<unsigned char>(Text[Pos]);
            if (c == '"') {
                ++Pos;
                return true;
            }
            if (c < 0x20) {
                return Fail("control character in a text");
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                ++Pos;
                continue;
            }
            ++Pos;
            if (Pos >= Text.size()) {
                return Fail("unterminated escape");
            }
            const char e = Text[Pos++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                char32_t code = 0;
                if (!ReadHex4(code)) {
                    return false;
                }
                if (code >= 0xD800 && code <= 0xDBFF && Text.substr(Pos, 2) == "\\u") {
                    const std::size_t back = Pos;
                    Pos += 2;
                    char32_t low = 0;
                    if (!ReadHex4(low)) {
                        return false;
                    }
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else {
                        Pos = back; // the next escape stands on its own
                        code = 0xFFFD;
                    }
                } else if (code >= 0xD800 && code <= 0xDFFF) {
                    code = 0xFFFD;
                }
                AppendUtf8(out, code);
                break;
            }
            default:
                return Fail("unknown escape");
            }
        }
    }

    // Only collects a run of up to 64 number characters and checks no grammar, so "1-2" or "e" are
    // kept as numbers here. TFields::Integer refuses them later. A longer run leaves digits that
    // the enclosing reader then refuses.
    bool ReadNumber(std::string& out) {
        const std::size_t start = Pos;
        while (Pos < Text.size() && Pos - start < 64 &&
               (std::string_view("+-.eE0123456789").find(Text[Pos]) != std::string_view::npos)) {
            ++Pos;
        }
        if (Pos == start) {
            return Fail("a value expected");
        }
        out.assign(Text.substr(start, Pos - start));
        return true;
    }

    // A view only: the text given to the constructor must outlive the reader.
    std::string_view Text;
    std::size_t Pos = 0;
    std::string Why;
};

// Field readers: absent leaves the target alone; present with the wrong type is an error.
class TFields {
  public:
    // Holds a reference to the object, which must outlive these readers. Name prefixes every
    // error, as in "MQTT.Port".
    TFields(const TJsonValue& object, std::string name) : Object(object), Name(std::move(name)) {}

    // An absent or null member leaves target as it is, so "Username": null keeps the default empty
    // name.
    bool Text(const char* key, std::string& target, std::string& error) const {
        const auto it = Object.Members.find(key);
        if (it == Object.Members.end() || it->second.Kind == TJsonValue::TKind::Null) {
            return true;
        }
        if (it->second.Kind != TJsonValue::TKind::Text) {
            error = Name + "." + key + " is not a text";
            return false;
        }
        target = it->second.Text;
        return true;
    }

    // The whole written number must parse as a long long and lie in low..high before it is cast to
    // T. So "1.0", "1e3" and "+5" are refused, and "Port": 70000 gives "MQTT.Port is not a whole
    // number in 1..65535". A member of another kind fails the Kind test.
    template <typename T>
    bool Integer(const char* key, T& target, long long low, long long high,
                 std::string& error) const {
        const auto it = Object.Members.find(key);
        if (it == Object.Members.end() || it->second.Kind == TJsonValue::TKind::Null) {
            return true;
        }
        long long value = 0;
        const std::string& text = it->second.Text;
        const auto [end, parsed] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (it->second.Kind != TJsonValue::TKind::Number || parsed != std::errc{} ||
            end != text.data() + text.size() || value < low || value > high) {
            error = Name + "." + key + " is not a whole number in " + std::to_string(low) + ".." +
                    std::to_string(high);
            return false;
        }
        target = static_cast<T>(value);
        return true;
    }

    // Counts a null member as present, so "IP": null passes the required check, leaves Host empty,
    // and is then refused as "MQTT.IP is empty".
    bool Has(const char* key) const { return Object.Members.contains(key); }

  private:
    const TJsonValue& Object;
    std::string Name;
};

} // namespace

// text[i+1] is read only when text[i] is not zero, so at worst it is the terminator, which fails
// the low-surrogate test. The pair 0xD83D 0xDE00 becomes U+1F600 and i skips the low half.
std::string Utf16ToUtf8(const char16_t* text) {
    std::string out;
    if (!text) {
        return out;
    }
    for (std::size_t i = 0; text[i] != 0; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

// Config is set only at the very end, so every early return leaves it empty, with Error saying
// why.
TConfigResult ParsePubrelayConfig(std::string_view utf8) {
    TConfigResult result;
    TJsonValue root;
    TJsonReader reader(utf8);
    if (!reader.ReadDocument(root)) {
        result.Error = "not valid JSON: " + reader.Error();
        return result;
    }
    if (root.Kind != TJsonValue::TKind::Object) {
        result.Error = "not a JSON object";
        return result;
    }
    TPubrelayConfig config;
    // The field readers write their messages straight into result.Error through this reference.
    std::string& error = result.Error;
    // Vexa is optional and informational. Its Port range starts at 0, while MQTT.Port must be at
    // least 1.
    if (const auto vexa = root.Members.find("Vexa"); vexa != root.Members.end()) {
        if (vexa->second.Kind != TJsonValue::TKind::Object) {
            error = "Vexa is not an object";
            return result;
        }
        const TFields fields(vexa->second, "Vexa");
        if (!fields.Text("IP", config.ServerIP, error) ||
            !fields.Integer("Port", config.ServerPort, 0, 65535, error)) {
            return result;
        }
    }
    const auto mqtt = root.Members.find("MQTT");
    if (mqtt == root.Members.end() || mqtt->second.Kind != TJsonValue::TKind::Object) {
        error = "no MQTT object";
        return result;
    }
    const TFields fields(mqtt->second, "MQTT");
    // Checked first because the field readers treat an absent member as fine.
    if (!fields.Has("IP") || !fields.Has("Port")) {
        error = "MQTT.IP and MQTT.Port are required";
        return result;
    }
    // The && chain stops at the first bad field, so the error names only that one, in this order
    // of reading.
    const bool read = fields.Text("IP", config.Host, error) &&
                      fields.Integer("Port", config.Port, 1, 65535, error) &&
                      fields.Text("Username", config.UserName, error) &&
                      fields.Text("Password", config.Password, error) &&
                      fields.Text("ClientID", config.ClientID, error) &&
                      fields.Text("CAFile", config.CAFile, error) &&
                      fields.Text("CertFile", config.CertFile, error) &&
                      fields.Text("KeyFile", config.KeyFile, error) &&
                      fields.Integer("QueueLimit", config.QueueLimit, 1, 10000000, error) &&
                      fields.Integer("QueueBytes", config.QueueBytes, 1024, 1ll << 32, error) &&
                      fields.Integer("RetryMaxSeconds", config.RetryMaxSeconds, 1, 3600, error) &&
                      fields.Integer("ConnectWaitMs", config.ConnectWaitMs, 0, 60000, error);
    if (!read) {
        return result;
    }
    if (config.Host.empty()) {
        error = "MQTT.IP is empty";
        return result;
    }
    // Both or neither: a certificate without its key, or a key without its certificate, is
    // refused.
    if (config.CertFile.empty() != config.KeyFile.empty()) {
        error = "MQTT.CertFile and MQTT.KeyFile go together";
        return result;
    }
    // A client certificate is accepted only together with a CAFile.
    if (!config.CertFile.empty() && config.CAFile.empty()) {
        error = "MQTT.CertFile needs MQTT.CAFile";
        return result;
    }
    result.Config = std::move(config);
    return result;
}

} // namespace vexa::pubrelay
