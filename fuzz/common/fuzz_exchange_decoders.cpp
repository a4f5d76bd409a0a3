// The exchange field decoders over arbitrary bytes: parameters, texts, dates, gateway row
// messages and rows. Whatever decodes must encode back to the same bytes.
#include "common/exchange_codec.h"
#include "common/frame_codec.h"
#include "common/gate_desc.h"
#include "common/package.h"
#include "fuzz/fuzz_check.h"

#include <cstdlib>
#include <cstring>

namespace {

using vexa::fuzz::Check;

// Reads up to 64 parameters back to back, stopping at the first one that does not decode; each
// must be written and read back with the same fields.
void CheckParameters(std::span<const std::uint8_t> bytes) {
    using namespace vexa;
    TByteReader reader(bytes);
    for (int i = 0; i < 64; ++i) {
        const std::size_t start = reader.Position();
        const auto p = ReadParameter(reader);
        if (!p) {
            break;
        }
        // Each read must move forward, or the loop would decode the same bytes again.
        Check(reader.Position() > start);
        Check(reader.Position() <= bytes.size());
        // Texts with unpaired surrogates come back as U+FFFD, so compare by re-decoding.
        TWireWriter writer;
        // A decoded parameter always has an encoding.
        Check(WriteParameter(writer, *p));
        TByteReader again(writer.Data());
        const auto q = ReadParameter(again);
        Check(q.has_value());
        Check(q->pID == p->pID);
        Check(q->pName == p->pName);
        Check(q->pType == p->pType);
        Check(q->pStringValue == p->pStringValue);
        Check(q->pInt64Value == p->pInt64Value);
        Check(q->pBooleanValue == p->pBooleanValue);
        Check(q->pDateTimeValue == p->pDateTimeValue);
        // The doubles are compared byte by byte, so a NaN matches itself and 0.0 does not match
        // -0.0.
        Check(std::memcmp(&q->pDoubleValue, &p->pDoubleValue, sizeof(double)) == 0);
    }
}

// A text field is a count byte followed by that many two-byte units, so the next field starts at
// position + 1 + 2 * count; a count of 3 at position 0 ends the field at 7. Any other end, or an
// end past the input, aborts.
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
        // Only the bytes from offset 2 on are compared, and only as many as the encoder wrote.
        Check(std::memcmp(encoded.data() + 2, bytes.data() + 2, encoded.size() - 2) == 0);
        // Length bytes are whatever arrived; reading the texts stays inside the record.
        Check(message->Row.Info2.View().size() <= 100);
        Check(message->Row.Oper.View().size() <= 20);
    }
    // Any GateDescExchangeSize bytes must read as a row, and converting that row to the internal
    // form and back must give the same bytes.
    if (bytes.size() >= GateDescExchangeSize) {
        TGateDescExchange row{};
        Check(ExchangeRowFromBytes(bytes.first(GateDescExchangeSize), row));
        const auto back = ExchangeRowToBytes(ToExchangeRow(FromExchangeRow(row)));
        Check(std::memcmp(back.data(), bytes.data(), GateDescExchangeSize) == 0);
    }
    // A view exists only when a full header is present, and its data is everything after the
    // header.
    if (const auto view = SplitContent(bytes)) {
        Check(view->Data.size() == bytes.size() - FrameHeaderSize);
    }
}

} // namespace

// Each check reads the same whole input from its start.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    CheckParameters(bytes);
    CheckTexts(bytes);
    CheckRows(bytes);
    return 0;
}
