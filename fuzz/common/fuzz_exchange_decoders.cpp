// The exchange field decoders over arbitrary bytes: parameters, texts, dates, gateway row
// messages and rows. Whatever decodes must encode back to the same bytes.
#include "common/exchange_codec.h"
#include "common/frame_codec.h"
#include "common/gate_desc.h"
#include "common/package.h"

#include <cstdlib>
#include <cstring>

namespace {

void CheckParameters(std::span<const std::uint8_t> bytes) {
    using namespace vexa;
    TByteReader reader(bytes);
    for (int i = 0; i < 64; ++i) {
        const std::size_t start = reader.Position();
        const auto p = ReadParameter(reader);
        if (!p) {
            break;
        }
        if (reader.Position() <= start || reader.Position() > bytes.size()) {
            std::abort();
        }
        // Texts with unpaired surrogates come back as U+FFFD, so compare by re-decoding.
        TWireWriter writer;
        if (!WriteParameter(writer, *p)) {
            std::abort(); // a decoded parameter always has an encoding
        }
        TByteReader again(writer.Data());
        const auto q = ReadParameter(again);
        if (!q || q->pID != p->pID || q->pName != p->pName || q->pType != p->pType ||
            q->pStringValue != p->pStringValue || q->pInt64Value != p->pInt64Value ||
            q->pBooleanValue != p->pBooleanValue || q->pDateTimeValue != p->pDateTimeValue ||
            std::memcmp(&q->pDoubleValue, &p->pDoubleValue, sizeof(double)) != 0) {
            std::abort();
        }
    }
}

void CheckTexts(std::span<const std::uint8_t> bytes) {
    std::size_t position = 0;
    for (int i = 0; i < 64 && position < bytes.size(); ++i) {
        const auto field = vexa::ReadStringField(bytes, position);
        if (!field) {
            break;
        }
        if (field->Position != position + 1 + 2 * std::size_t{bytes[position]} ||
            field->Position > bytes.size()) {
            std::abort();
        }
        position = field->Position;
    }
}

void CheckRows(std::span<const std::uint8_t> bytes) {
    using namespace vexa;
    if (const auto message = DecodeGateRowMessage(bytes)) {
        const auto encoded = EncodeGateRowMessage(*message);
        if (std::memcmp(encoded.data() + 2, bytes.data() + 2, encoded.size() - 2) != 0) {
            std::abort();
        }
        // Length bytes are whatever arrived; reading the texts stays inside the record.
        if (message->Row.Info2.View().size() > 100 || message->Row.Oper.View().size() > 20) {
            std::abort();
        }
    }
    if (bytes.size() >= GateDescExchangeSize) {
        TGateDescExchange row{};
        if (!ExchangeRowFromBytes(bytes.first(GateDescExchangeSize), row)) {
            std::abort();
        }
        const auto back = ExchangeRowToBytes(ToExchangeRow(FromExchangeRow(row)));
        if (std::memcmp(back.data(), bytes.data(), GateDescExchangeSize) != 0) {
            std::abort();
        }
    }
    if (const auto view = SplitContent(bytes)) {
        if (view->Data.size() != bytes.size() - FrameHeaderSize) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    CheckParameters(bytes);
    CheckTexts(bytes);
    CheckRows(bytes);
    return 0;
}
