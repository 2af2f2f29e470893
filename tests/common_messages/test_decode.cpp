// The strict decoders: what they accept, how they merge, and what they reject
// with which text and field path.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/messages/codec.hpp"
#include "common/messages/strict_decoder.hpp"
#include "qm_data.pb.h"
#include "tests/common_messages/bytes_helpers.hpp"

namespace keeper_common::messages {
namespace {

using namespace test;
namespace ws = keeper::workspace;
namespace sn = keeper::snapshot;
namespace qd = qm::data;

// Every display text starts with this prefix, followed by the field path from innermost to
// outermost, then the description.
constexpr const char* k_prefix = "failed to decode Protobuf message: ";

// ---- Accepted payloads ----

TEST(DecodeClientMessage, EmptyPayloadHasNoEnvelope) {
    // An empty payload is a valid message with every field absent, so not even the envelope is
    // present.
    const auto message = decode_client_message(Bytes{});
    ASSERT_TRUE(message.has_value());
    EXPECT_FALSE(message->has_payload());
}

TEST(DecodeClientMessage, EnvelopeWithHeaderAndNoRequest) {
    // A header that is present but empty still counts as set, and with no request member the oneof
    // stays unset.
    const auto message = decode_client_message(hex("0A 04 0A 02 0A 00"));
    ASSERT_TRUE(message.has_value());
    EXPECT_TRUE(message->payload().has_header());
    EXPECT_EQ(message->payload().request_case(), ws::RequestEnvelope::REQUEST_NOT_SET);
}

TEST(DecodeClientMessage, LaterRequestMemberReplacesEarlierOne) {
    // start { show_directory: "d" } then ping { id: 7 }
    const auto message = decode_client_message(hex("0A 09 12 03 12 01 64 4A 02 08 07"));
    ASSERT_TRUE(message.has_value());
    ASSERT_EQ(message->payload().request_case(), ws::RequestEnvelope::kPing);
    EXPECT_EQ(message->payload().ping().id(), 7);
}

TEST(DecodeClientMessage, SameRequestMemberAndHeaderMerge) {
    // header { id: "a" }, add { uuid: "u" }, header {}, add { url: "p" }
    const Bytes payload = delimited(
        1, cat({delimited(1, delimited(1, raw("a"))), delimited(4, delimited(1, raw("u"))),
                delimited(1, Bytes{}), delimited(4, delimited(2, raw("p")))}));
    const auto message = decode_client_message(payload);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->payload().header().id(), "a");
    EXPECT_EQ(message->payload().add_media_reference().uuid(), "u");
    EXPECT_EQ(message->payload().add_media_reference().url(), "p");
}

TEST(DecodeClientMessage, RemoveCollectsEveryUuidInOrder) {
    // Repeated text entries are appended in wire order, and the varint after them sets
    // purge_asset.
    const Bytes body =
        cat({delimited(1, raw("x")), delimited(1, raw("y")), delimited(1, raw("z")), hex("10 01")});
    const auto message = decode_client_message(delimited(1, delimited(7, body)));
    ASSERT_TRUE(message.has_value());
    const auto& remove = message->payload().remove_media_references();
    ASSERT_EQ(remove.uuid_size(), 3);
    EXPECT_EQ(remove.uuid(0), "x");
    EXPECT_EQ(remove.uuid(1), "y");
    EXPECT_EQ(remove.uuid(2), "z");
    EXPECT_TRUE(remove.purge_asset());
}

TEST(DecodeClientMessage, TriggerWithoutUuidHasEmptyList) {
    // A zero-length trigger body still sets that request member, with no uuids in it.
    const auto message = decode_client_message(hex("0A 02 42 00"));
    ASSERT_TRUE(message.has_value());
    ASSERT_TRUE(message->payload().has_trigger_media_reference());
    EXPECT_EQ(message->payload().trigger_media_reference().uuid_size(), 0);
}

TEST(DecodeClientMessage, PingMinusOneRoundTripsAsTenByteVarint) {
    // A negative int64 takes ten varint bytes. Encoding the reply writes the same ten bytes back,
    // with the lengths of the enclosing fields grown to fit.
    const auto message = decode_client_message(hex("0A 0D 4A 0B 08 FF FF FF FF FF FF FF FF FF 01"));
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->payload().ping().id(), -1);

    ws::ServerMessage reply;
    reply.mutable_reply()->mutable_success()->mutable_ping()->set_id(
        message->payload().ping().id());
    EXPECT_EQ(to_hex(encode_server_message(reply)),
              "0A 0F 12 0D 42 0B 08 FF FF FF FF FF FF FF FF FF 01");
}

TEST(DecodeClientMessage, ApplyTransformationWithoutOrWithEmptyTransformation) {
    // Without the transformation field, has_transformation is false; a zero-length one makes it
    // true, so presence is kept apart from content.
    const auto without = decode_client_message(delimited(1, delimited(6, delimited(1, raw("u")))));
    ASSERT_TRUE(without.has_value());
    EXPECT_FALSE(without->payload().apply_transformation().has_transformation());

    const auto with_empty = decode_client_message(delimited(1, delimited(6, hex("12 00"))));
    ASSERT_TRUE(with_empty.has_value());
    EXPECT_TRUE(with_empty->payload().apply_transformation().has_transformation());
}

TEST(DecodeClientMessage, BuildDateTakesAllSixtyFourBits) {
    // A value with the top bit set must survive as its full 64-bit pattern; the cast to unsigned
    // checks that no bit was lost.
    const Bytes info = cat({hex("30"), varint(0x8000'0000'0000'0005u)});
    const auto message = decode_client_message(delimited(1, delimited(2, delimited(1, info))));
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(static_cast<std::uint64_t>(message->payload().start().product_info().build_date()),
              0x8000'0000'0000'0005u);
}

TEST(DecodeSnapshotRequest, EmptyPayloadAndEmptyTransformation) {
    const auto empty = decode_snapshot_request(Bytes{});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->input().empty());
    EXPECT_TRUE(empty->output().empty());
    EXPECT_FALSE(empty->has_transformation());

    // A zero-length transformation is present, yet it encodes to nothing.
    const auto present = decode_snapshot_request(hex("1A 00"));
    ASSERT_TRUE(present.has_value());
    EXPECT_TRUE(present->has_transformation());
    EXPECT_EQ(present->transformation().ByteSizeLong(), 0u);
}

TEST(DecodeSnapshotResponse, EmptyPayloadLeavesResultUnset) {
    const auto response = decode_snapshot_response(Bytes{});
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->result_case(), sn::ResponseEnvelope::RESULT_NOT_SET);
}

TEST(DecodeSnapshotResponse, SuccessWithoutMetadata) {
    // A zero-length success sets the result member but leaves metadata absent.
    const auto response = decode_snapshot_response(hex("0A 00"));
    ASSERT_TRUE(response.has_value());
    ASSERT_TRUE(response->has_success());
    EXPECT_FALSE(response->success().has_metadata());
}

TEST(DecodeSnapshotResponse, TwoSuccessesMergeAndFailureReplacesSuccess) {
    // success { metadata { url "a", width 64 } } then success { metadata { width 32, codec "c" } }
    const Bytes first = delimited(1, delimited(1, cat({delimited(1, raw("a")), hex("10 40")})));
    const Bytes second = delimited(1, delimited(1, cat({hex("10 20"), delimited(7, raw("c"))})));
    // The two successes merge their metadata field by field: width 32 from the later part
    // overrides 64, while url and codec come from one part each. A failure after a success
    // replaces it entirely.
    const auto merged = decode_snapshot_response(cat({first, second}));
    ASSERT_TRUE(merged.has_value());
    const auto& info = merged->success().metadata();
    EXPECT_EQ(info.url(), "a");
    EXPECT_EQ(info.width(), 32u);
    EXPECT_EQ(info.codec(), "c");

    const auto replaced = decode_snapshot_response(cat({first, hex("12 05 0A 03 61 62 63")}));
    ASSERT_TRUE(replaced.has_value());
    ASSERT_TRUE(replaced->has_failure());
    EXPECT_EQ(replaced->failure().message(), "abc");
}

TEST(DecodeSnapshotResponse, MediaInfoValuesAsTheWireCarriesThem) {
    // fps NaN, width 2^32 (low 32 bits: 0), rotation -90 as 10 bytes, content_type 7.
    const Bytes info = cat({hex("25 00 00 C0 7F 10"), varint(0x1'0000'0000u),
                            hex("50 A6 FF FF FF FF FF FF FF FF 01 58 07")});
    const auto response = decode_snapshot_response(delimited(1, delimited(1, info)));
    ASSERT_TRUE(response.has_value()) << response.error().display();
    const auto& metadata = response->success().metadata();
    // Values outside their nominal range are accepted as read rather than refused: the NaN fps,
    // the negative rotation and the enum number 7 all decode.
    EXPECT_TRUE(std::isnan(metadata.fps()));
    EXPECT_EQ(metadata.width(), 0u);
    EXPECT_EQ(metadata.rotation(), -90);
    EXPECT_EQ(metadata.content_type(), 7);
}

// Undeclared fields of every wire type are passed over, not kept, and not
// written again.
// Field `number` once with each wire type (a group holding one varint).
std::vector<Bytes> undeclared(std::uint8_t number) {
    // The key packs the field number above the three wire-type bits. Each returned piece is one
    // complete field: wire types 0, 5, 1 and 2, then a start group holding one varint and closed
    // by its end group.
    const auto key = [number](int wire_type) {
        return static_cast<std::uint8_t>(number << 3 | wire_type);
    };
    return {Bytes{key(0), 0x96, 0x01}, Bytes{key(5), 1, 2, 3, 4},
            Bytes{key(1), 1, 2, 3, 4, 5, 6, 7, 8}, Bytes{key(2), 2, 0xAA, 0xBB},
            Bytes{key(3), 0x08, 0x01, key(4)}};
}

TEST(DecodeUndeclaredFields, SkippedInMediaInfoAndColor) {
    // Field 14 sits between width and height, so decoding must resume correctly after skipping it,
    // and the reencoding shows that nothing of it was kept.
    for (const Bytes& field : undeclared(14)) {
        SCOPED_TRACE(to_hex(field));
        const Bytes info = cat({hex("10 40"), field, hex("18 30")});
        const auto response = decode_snapshot_response(delimited(1, delimited(1, info)));
        ASSERT_TRUE(response.has_value()) << response.error().display();
        EXPECT_EQ(response->success().metadata().width(), 64u);
        EXPECT_EQ(response->success().metadata().height(), 48u);
        EXPECT_EQ(to_hex(encode_message(*response)), "0A 06 0A 04 10 40 18 30");
    }
    // The same skipping must hold after a fixed 32-bit float field at the end of a Color.
    for (const Bytes& field : undeclared(9)) {
        SCOPED_TRACE(to_hex(field));
        const auto color = decode_as<qd::Color>(cat({hex("0D 00 00 80 3F"), field}));
        ASSERT_TRUE(color.has_value()) << color.error().display();
        EXPECT_EQ(color->red(), 1.0f);
        EXPECT_EQ(to_hex(encode_message(*color)), "0D 00 00 80 3F");
    }
}

TEST(DecodeTransformation, ValuesAsTheWireCarriesThem) {
    // direction -1, available 0xFFFFFFFF, then a rotation of 2^32 + 90 and alpha_type 7.
    const Bytes direction = hex("08 FF FF FF FF FF FF FF FF FF 01 18 FF FF FF FF 0F");
    const Bytes transformation =
        cat({delimited(1, delimited(7, delimited(6, direction))), hex("18"), varint(0x1'0000'005Au),
             hex("60 07 35 00 00 00 80")});
    const auto decoded = decode_as<qd::Transformation>(transformation);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    const auto& d = decoded->effects(0).variables(0).direction();
    EXPECT_EQ(static_cast<int>(d.direction()), -1);
    EXPECT_EQ(d.available_directions(), 4294967295u);
    // rotation is 32-bit, so the value 2^32 + 90 keeps only its low 32 bits, giving 90.
    EXPECT_EQ(decoded->rotation(), 90);
    EXPECT_EQ(static_cast<int>(decoded->alpha_type()), 7);
    // A negative zero that arrives is kept as read, and still not written again.
    EXPECT_TRUE(std::signbit(decoded->insets_top()));
    // rotation is written back in its shortest form, while the direction values come back as
    // full-length varints, as read.
    EXPECT_EQ(to_hex(encode_message(*decoded)),
              "0A 15 3A 13 32 11 08 FF FF FF FF FF FF FF FF FF 01 18 FF FF FF FF 0F 18 5A 60 07");
}

TEST(DecodeTransformation, VariableTypeMergesOrIsReplaced) {
    // int { value 5 } then int { min 1 }
    const auto merged = decode_as<qd::EffectVariable>(hex("1A 02 08 05 1A 02 18 01"));
    ASSERT_TRUE(merged.has_value());
    ASSERT_EQ(merged->type_case(), qd::EffectVariable::kInt);
    EXPECT_EQ(merged->int_().value(), 5);
    EXPECT_EQ(merged->int_().min(), 1);

    // int { value 5 } then double {}
    const auto replaced = decode_as<qd::EffectVariable>(hex("1A 02 08 05 3A 00"));
    ASSERT_TRUE(replaced.has_value());
    ASSERT_EQ(replaced->type_case(), qd::EffectVariable::kDouble);
    EXPECT_EQ(to_hex(encode_message(*replaced)), "3A 00");

    // int then float: the float wins.
    const auto last = decode_as<qd::EffectVariable>(hex("1A 02 08 05 22 05 0D 00 00 80 3F"));
    ASSERT_TRUE(last.has_value());
    ASSERT_EQ(last->type_case(), qd::EffectVariable::kFloat);
    EXPECT_EQ(last->float_().value(), 1.0f);
}

TEST(DecodeTransformation, EffectUuidAbsentAndEmptyDiffer) {
    // A present but empty uuid message is written back as a zero-length field, while an absent one
    // writes nothing.
    const auto absent = decode_as<qd::Effect>(hex("10 01"));
    const auto empty = decode_as<qd::Effect>(hex("0A 00 10 01"));
    ASSERT_TRUE(absent.has_value());
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(absent->has_uuid());
    EXPECT_TRUE(empty->has_uuid());
    EXPECT_EQ(to_hex(encode_message(*absent)), "10 01");
    EXPECT_EQ(to_hex(encode_message(*empty)), "0A 00 10 01");
}

TEST(DecodeTransformation, EmptyVariableElementAndPresentZeroColor) {
    // The zero-length first element still counts as a variable, with no name and no type.
    const auto effect = decode_as<qd::Effect>(hex("3A 00 3A 02 2A 00"));
    ASSERT_TRUE(effect.has_value());
    ASSERT_EQ(effect->variables_size(), 2);
    EXPECT_EQ(effect->variables(0).type_case(), qd::EffectVariable::TYPE_NOT_SET);
    EXPECT_TRUE(effect->variables(0).name().empty());

    // A zero-length color field is present even though all its components are zero; default_color
    // stays absent.
    const auto color = decode_as<qd::EffectColor>(hex("0A 00"));
    ASSERT_TRUE(color.has_value());
    EXPECT_TRUE(color->has_color());
    EXPECT_FALSE(color->has_default_color());
}

// Well-formed UTF-8 that the strict check accepts is accepted by libprotobuf's
// own check as well (a difference would surface as a rejected payload).
TEST(DecodeText, EdgesOfWellFormedUtf8) {
    // Each text must decode as a Header id and come back unchanged. The last is plain ASCII
    // running past one word.
    for (const char* text :
         {"\xC2\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBE", "\xEF\xBF\xBF",
          "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "plain ascii text longer than eight"}) {
        SCOPED_TRACE(to_hex(raw(text)));
        const auto header = decode_as<ws::Header>(delimited(1, raw(text)));
        ASSERT_TRUE(header.has_value()) << header.error().display();
        EXPECT_EQ(header->id(), text);
    }
}

TEST(Utf8Check, RejectsMalformedSequences) {
    // detail::is_utf8 is called directly on the bytes, without a decoder around it.
    for (const char* text :
         {"\x80", "\xC0\x80", "\xC1\xBF", "\xC2", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xED\xA0\x80",
          "\xED\xBF\xBF", "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80",
          "\xF5\x80\x80\x80", "\xFF", "\xE2\x82", "abcdefgh\xE2\x82", "\xC3\x28"}) {
        SCOPED_TRACE(to_hex(raw(text)));
        const Bytes bytes = raw(text);
        EXPECT_FALSE(detail::is_utf8(bytes.data(), bytes.size()));
    }
}

// Texts are checked in whole words while they are ASCII. A character of two to
// four bytes, a stray byte or a cut or malformed sequence among ASCII letters
// gets the same verdict at every position of texts of 1 to 24 bytes (shorter
// than a word, one word, several words, a last word overlapping the one before).
TEST(Utf8Check, AnyPositionInShortAndLongTexts) {
    struct Piece {
        const char* bytes;
        bool valid;
    };
    const Piece pieces[] = {
        {"\xC3\xA9", true},  {"\xE2\x82\xAC", true},  {"\xF0\x9F\x98\x80", true},
        {"\x80", false},     {"\xFF", false},         {"\xC3", false},
        {"\xE2\x82", false}, {"\xED\xA0\x80", false}, {"\xF0\x9F\x98", false},
        {"\xC0\xAF", false},
    };
    for (const Piece& piece : pieces) {
        const Bytes inner = raw(piece.bytes);
        // size starts at the piece's own length, so the piece alone is checked too. at covers
        // every position where the piece fits whole among the filler letters.
        for (std::size_t size = inner.size(); size <= 24; ++size) {
            for (std::size_t at = 0; at + inner.size() <= size; ++at) {
                Bytes text(size, 'a');
                std::copy(inner.begin(), inner.end(), text.begin() + static_cast<long>(at));
                SCOPED_TRACE(to_hex(text));
                // The direct check and a full decode of a Header id must agree, and a refusal must
                // carry the InvalidUtf8 kind.
                EXPECT_EQ(detail::is_utf8(text.data(), text.size()), piece.valid);
                const auto header = decode_as<ws::Header>(delimited(1, text));
                ASSERT_EQ(header.has_value(), piece.valid);
                if (!piece.valid) {
                    EXPECT_EQ(header.error().kind, DecodeError::Kind::InvalidUtf8);
                }
            }
        }
    }
    // All-ASCII texts of every length from 0 to 24 are accepted, the empty one included.
    for (std::size_t size = 0; size <= 24; ++size) {
        const Bytes text(size, 'a');
        EXPECT_TRUE(detail::is_utf8(text.data(), text.size())) << size;
    }
}

// ---- Varints longer than their values need ----

/// `value` as a varint of exactly `size` bytes (`size` at least its shortest form).
Bytes padded(std::uint64_t value, std::size_t size) {
    Bytes out;
    // Every byte but the last carries seven bits plus the continuation bit, and the last holds
    // what remains. Extra length shows as 0x80 bytes and a final 0x00, so padded(0x0A, 6) gives 8A
    // 80 80 80 80 00.
    for (std::size_t i = 0; i + 1 < size; ++i) {
        out.push_back(static_cast<std::uint8_t>((value & 0x7Fu) | 0x80u));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
    return out;
}

/// Key, `size`-byte length and body of a length-delimited field.
Bytes padded_delimited(std::uint32_t number, const Bytes& body, std::size_t size) {
    // Only the length prefix is padded; the key stays in its shortest form.
    return cat({varint(std::uint64_t{number} << 3 | 2), padded(body.size(), size), body});
}

struct PaddedCase {
    std::string name;
    // Used as a prototype: each run creates fresh messages of this type with New().
    const google::protobuf::Message* type;
    Bytes padded;
    Bytes shortest;  // the same message with every varint in its shortest form
};

void PrintTo(const PaddedCase& c, std::ostream* os) { *os << c.name; }

class PaddedVarints : public ::testing::TestWithParam<PaddedCase> {};

TEST_P(PaddedVarints, DecodeLikeTheirShortestForm) {
    const PaddedCase& c = GetParam();
    // Both inputs decode into separate fresh messages, so their reencodings can be compared byte
    // for byte.
    std::unique_ptr<google::protobuf::Message> from_padded(c.type->New());
    std::unique_ptr<google::protobuf::Message> from_shortest(c.type->New());
    const auto padded_result = decode_message(c.padded, *from_padded);
    ASSERT_TRUE(padded_result.has_value()) << padded_result.error().display();
    ASSERT_TRUE(decode_message(c.shortest, *from_shortest).has_value());
    EXPECT_EQ(to_hex(encode_message(*from_padded)), to_hex(encode_message(*from_shortest)));
    // The shortest bytes must themselves be the codec's encoding, which makes them a fixed
    // reference for the comparison above.
    EXPECT_EQ(to_hex(encode_message(*from_shortest)), to_hex(c.shortest));
    // The rewrite handed to libprotobuf is exactly the shortest form.
    const auto* schema = detail::protocol_schema(c.type->GetDescriptor());
    // The strict decoder must have a schema for every message type used in these cases.
    ASSERT_NE(schema, nullptr);
    EXPECT_EQ(to_hex(detail::normalise(*schema, c.padded)), to_hex(c.shortest));
}

// The default instance serves only as the prototype for the ClientMessage cases.
const ws::ClientMessage& k_client = ws::ClientMessage::default_instance();

// An AddMediaReference with header "h", as the host sends it, its own length
// prefix written in `length_size` bytes.
Bytes add_reference(std::size_t length_size) {
    // Only the AddMediaReference length varies; with length_size 1 the result is the shortest form
    // used as the expected bytes.
    const Bytes body = cat({delimited(1, raw("0f8fad5b-d9cb-469f-a165-70867728950e")),
                            delimited(2, raw("/show/Media/Assets/clip.mp4"))});
    return delimited(
        1, cat({delimited(1, delimited(1, raw("h"))), padded_delimited(4, body, length_size)}));
}

// A Color with red 1.0 whose key takes `key_size` bytes, inside an EffectColor
// whose length prefix takes `length_size` bytes, inside a variable of an effect
// of an ApplyTransformation: seven levels below the ClientMessage.
Bytes color_deep_down(std::size_t key_size, std::size_t length_size) {
    // With key_size and length_size both 1 no padding remains, which gives the expected bytes for
    // the two deep cases.
    const Bytes color = cat({padded(0x0D, key_size), hex("00 00 80 3F")});
    return delimited(
        1,
        delimited(6, delimited(2, delimited(1, delimited(7, padded_delimited(5, delimited(1, color),
                                                                             length_size))))));
}

// Padding is tried in keys, lengths and values, at the top and down to seven levels. It is also
// tried in undeclared fields, which the shortest form drops, and inside an undeclared group. In
// every case the message must equal the one decoded from the shortest form.
const PaddedCase k_padded_cases[] = {
    {"EnvelopeKeyInSixBytes", &k_client, hex("8A 80 80 80 80 00 04 4A 02 08 05"),
     hex("0A 04 4A 02 08 05")},
    {"EnvelopeKeyInTenBytes", &k_client, cat({padded(0x0A, 10), hex("04 4A 02 08 05")}),
     hex("0A 04 4A 02 08 05")},
    {"EnvelopeKeyInTwoBytes", &k_client, hex("8A 00 04 4A 02 08 05"), hex("0A 04 4A 02 08 05")},
    {"EnvelopeLengthInTenBytes", &k_client, cat({hex("0A"), padded(4, 10), hex("4A 02 08 05")}),
     hex("0A 04 4A 02 08 05")},
    {"PingKeyInSixBytesInsideEnvelope", &k_client,
     delimited(1, cat({padded(0x4A, 6), hex("02 08 05")})), hex("0A 04 4A 02 08 05")},
    {"PingIdValueInTenBytes", &k_client,
     delimited(1, delimited(9, cat({hex("08"), padded(5, 10)}))), hex("0A 04 4A 02 08 05")},
    {"AddMediaReferenceLengthInTenBytes", &k_client, add_reference(10), add_reference(1)},
    {"HeaderTextLengthInSixBytes", &k_client,
     delimited(1, delimited(1, cat({hex("0A"), padded(2, 6), raw("r1")}))),
     hex("0A 06 0A 04 0A 02 72 31")},
    {"PurgeAssetValueInSixBytes", &k_client,
     delimited(1, delimited(7, cat({hex("10"), padded(1, 6)}))), hex("0A 04 3A 02 10 01")},
    {"ColorKeyInSixBytesSevenLevelsDown", &k_client, color_deep_down(6, 1), color_deep_down(1, 1)},
    {"EffectColorLengthInTenBytesSixLevelsDown", &k_client, color_deep_down(1, 10),
     color_deep_down(1, 1)},
    {"UndeclaredVarintWithKeyInSixBytes", &k_client,
     delimited(1, cat({padded(15 << 3, 6), hex("01 4A 02 08 05")})), hex("0A 04 4A 02 08 05")},
    {"UndeclaredTextWithLengthInTenBytes", &k_client,
     cat({hex("7A"), padded(2, 10), hex("AA BB 0A 04 4A 02 08 05")}), hex("0A 04 4A 02 08 05")},
    {"PaddedKeyInsideUndeclaredGroup", &k_client,
     cat({hex("7B"), padded(0x08, 6), hex("01 7C 0A 04 4A 02 08 05")}), hex("0A 04 4A 02 08 05")},
    {"RequestTransformationLengthInTenBytes", &sn::Request::default_instance(),
     cat({delimited(1, raw("in.mp4")), hex("1A"), padded(2, 10), hex("18 5A")}),
     cat({delimited(1, raw("in.mp4")), hex("1A 02 18 5A")})},
    {"RotationValueInTenBytes", &sn::Request::default_instance(),
     delimited(3, cat({hex("18"), padded(90, 10)})), hex("1A 02 18 5A")},
    {"MediaInfoWidthKeyInSixBytes", &sn::ResponseEnvelope::default_instance(),
     delimited(1, delimited(1, cat({padded(0x10, 6), hex("40")}))), hex("0A 04 0A 02 10 40")},
};

// The name generator labels each instance with its case name.
INSTANTIATE_TEST_SUITE_P(Payloads, PaddedVarints, ::testing::ValuesIn(k_padded_cases),
                         [](const auto& info) { return info.param.name; });

// ---- Rejected payloads ----

struct FailureCase {
    std::string name;
    Bytes payload;
    std::string expected;  // display text after the common prefix
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ClientMessageFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ClientMessageFailures, FailWithTextAndPath) {
    const auto result = decode_client_message(GetParam().payload);
    ASSERT_FALSE(result.has_value());
    // The whole display text is compared, prefix, path and description together.
    EXPECT_EQ(result.error().display(), k_prefix + GetParam().expected);
}

// An ApplyTransformation around `transformation` bytes, inside the envelope.
Bytes apply(const Bytes& transformation) {
    // Wraps the bytes as the transformation of an ApplyTransformation request inside the envelope,
    // so failure paths gain those three levels.
    return delimited(1, delimited(6, delimited(2, transformation)));
}

// Paths list the innermost field first, and a failure in a top-level key has no path at all. A
// wire-type mismatch names both the type found and the type expected. A varint of more than ten
// bytes, or whose tenth byte is above one, is invalid. Field number zero is refused even when
// written in six bytes, and an end group with no open group, or closing a different number, is
// unexpected.
const FailureCase k_client_failures[] = {
    {"BuildDateAsLengthDelimited", delimited(1, delimited(2, delimited(1, hex("32 01 00")))),
     "ProductInformation.build_date: Start.product_info: RequestEnvelope.request: "
     "ClientMessage.payload: "
     "invalid wire type: LengthDelimited (expected Varint)"},
    {"HeaderIdNotUtf8", delimited(1, delimited(1, delimited(1, hex("C3 28")))),
     "Header.id: RequestEnvelope.header: ClientMessage.payload: invalid string value: data is not "
     "UTF-8 encoded"},
    {"DoubleValueCutShort", apply(delimited(1, delimited(7, delimited(7, hex("09 00 00 80 3F"))))),
     "EffectDouble.value: EffectVariable.type: Effect.variables: Transformation.effects: "
     "ApplyTransformation.transformation: RequestEnvelope.request: ClientMessage.payload: buffer "
     "underflow"},
    {"DoubleValueAsThirtyTwoBit",
     apply(delimited(1, delimited(7, delimited(7, hex("0D 00 00 80 3F"))))),
     "EffectDouble.value: EffectVariable.type: Effect.variables: Transformation.effects: "
     "ApplyTransformation.transformation: RequestEnvelope.request: ClientMessage.payload: "
     "invalid wire type: ThirtyTwoBit (expected SixtyFourBit)"},
    {"EffectNameNotUtf8", apply(delimited(1, delimited(3, hex("FF")))),
     "Effect.name: Transformation.effects: ApplyTransformation.transformation: "
     "RequestEnvelope.request: "
     "ClientMessage.payload: invalid string value: data is not UTF-8 encoded"},
    {"ColorInsideEffectColorCutShort",
     apply(delimited(1, delimited(7, delimited(5, delimited(1, hex("0D 00")))))),
     "Color.red: EffectColor.color: EffectVariable.type: Effect.variables: Transformation.effects: "
     "ApplyTransformation.transformation: RequestEnvelope.request: ClientMessage.payload: buffer "
     "underflow"},
    {"UuidTextNotUtf8", apply(delimited(1, delimited(1, delimited(1, hex("ED A0 80"))))),
     "Uuid.string: Effect.uuid: Transformation.effects: ApplyTransformation.transformation: "
     "RequestEnvelope.request: ClientMessage.payload: invalid string value: data is not UTF-8 "
     "encoded"},
    {"PingIdAsFixed64", delimited(1, delimited(9, hex("09 01 02 03 04 05 06 07 08"))),
     "Ping.id: RequestEnvelope.request: ClientMessage.payload: invalid wire type: SixtyFourBit "
     "(expected Varint)"},
    {"EnvelopeAsVarint", hex("08 01"),
     "ClientMessage.payload: invalid wire type: Varint (expected LengthDelimited)"},
    {"DeclaredFieldAsStartGroup", hex("0B 0C"),
     "ClientMessage.payload: invalid wire type: StartGroup (expected LengthDelimited)"},
    {"DeclaredFieldAsEndGroup", hex("0C"),
     "ClientMessage.payload: invalid wire type: EndGroup (expected LengthDelimited)"},
    // The envelope announces 2 bytes; its header runs 3 bytes past them.
    {"NestedFieldsRunPastLength", hex("0A 02 0A 03 0A 01 61"),
     "ClientMessage.payload: delimited length exceeded"},
    {"NestedLengthBeyondData", hex("0A 05 0A 00"), "ClientMessage.payload: buffer underflow"},
    {"TextLengthBeyondData", delimited(1, delimited(1, hex("0A 05 61"))),
     "Header.id: RequestEnvelope.header: ClientMessage.payload: buffer underflow"},
    {"PayloadEndsInsideKey", hex("80"), "invalid varint"},
    {"PayloadEndsInsideLength", hex("0A 80"), "ClientMessage.payload: invalid varint"},
    {"PayloadEndsInsideVarintValue", hex("0A 03 4A 01 08"),
     "Ping.id: RequestEnvelope.request: ClientMessage.payload: invalid varint"},
    {"VarintTenthByteAboveOne", delimited(1, delimited(9, hex("08 FF FF FF FF FF FF FF FF FF 02"))),
     "Ping.id: RequestEnvelope.request: ClientMessage.payload: invalid varint"},
    {"VarintElevenBytes", delimited(1, delimited(9, hex("08 FF FF FF FF FF FF FF FF FF 81 00"))),
     "Ping.id: RequestEnvelope.request: ClientMessage.payload: invalid varint"},
    {"KeyAboveThirtyTwoBits", varint(0x1'0000'0000u), "invalid key value: 4294967296"},
    {"WireTypeSix", hex("0E"), "invalid wire type value: 6"},
    {"WireTypeSeven", hex("0F"), "invalid wire type value: 7"},
    {"FieldNumberZero", hex("00"), "invalid tag value: 0"},
    {"FieldNumberZeroInSixBytes", hex("80 80 80 80 80 00"), "invalid tag value: 0"},
    {"FieldNumberZeroInsideNested", hex("0A 02 02 00"),
     "ClientMessage.payload: invalid tag value: 0"},
    {"UndeclaredEndGroup", hex("7C"), "unexpected end group tag"},
    {"GroupClosedByOtherNumber", hex("7B 84 01"), "unexpected end group tag"},
    {"GroupNeverClosed", hex("7B 08 01"), "invalid varint"},
    // Failures while passing over an undeclared field still name the enclosing declared fields.
    {"UndeclaredFixed32CutShort", hex("0A 03 7D 00 00"), "ClientMessage.payload: buffer underflow"},
    {"UndeclaredLengthBeyondData", hex("7A 03 00"), "buffer underflow"},
};

// Each instance is named after its failure case.
INSTANTIATE_TEST_SUITE_P(Payloads, ClientMessageFailures, ::testing::ValuesIn(k_client_failures),
                         [](const auto& info) { return info.param.name; });

TEST(DecodeSnapshotResponse, UrlNotUtf8NamesTheWholePath) {
    // The error holds a kind and a stack of message and field pairs, innermost first, which
    // display() joins into the path.
    const auto result =
        decode_snapshot_response(delimited(1, delimited(1, delimited(1, hex("61 FF")))));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "failed to decode Protobuf message: MediaInfo.url: Response.metadata: "
              "ResponseEnvelope.result: "
              "invalid string value: data is not UTF-8 encoded");
    EXPECT_EQ(result.error().kind, DecodeError::Kind::InvalidUtf8);
    ASSERT_EQ(result.error().stack.size(), 3u);
    EXPECT_EQ(result.error().stack[0], (DecodeError::Context{"MediaInfo", "url"}));
}

TEST(DecodeSnapshotResponse, UrlAsVarint) {
    // A text field arriving as a varint fails on its wire type at that field.
    const auto result = decode_snapshot_response(delimited(1, delimited(1, hex("08 01"))));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "failed to decode Protobuf message: MediaInfo.url: Response.metadata: "
              "ResponseEnvelope.result: "
              "invalid wire type: Varint (expected LengthDelimited)");
}

TEST(DecodeSnapshotResponse, EndsInsideFloat) {
    // The payload ends inside the fixed 32-bit fps value, which is reported as buffer underflow at
    // that field.
    const auto result = decode_snapshot_response(hex("0A 04 0A 02 25 00"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "failed to decode Protobuf message: MediaInfo.fps: Response.metadata: "
              "ResponseEnvelope.result: "
              "buffer underflow");
}

TEST(DecodeSnapshotRequest, FailureInsideTransformation) {
    // The name's length runs past the end of the effect body; the path runs through the request's
    // transformation.
    const auto result = decode_snapshot_request(delimited(3, hex("0A 02 1A 01")));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "failed to decode Protobuf message: Effect.name: Transformation.effects: "
              "Request.transformation: "
              "buffer underflow");
}

// ---- The depth budget of 100 ----

// `depth` undeclared groups (field 20) nested in each other around `inner`.
Bytes nested_groups(int depth, const Bytes& inner = {}) {
    Bytes out;
    // Each level adds a two-byte start key before inner and a two-byte end key after it, so depth
    // d adds 4d bytes.
    for (int i = 0; i < depth; ++i) out.insert(out.end(), {0xA3, 0x01});
    out.insert(out.end(), inner.begin(), inner.end());
    for (int i = 0; i < depth; ++i) out.insert(out.end(), {0xA4, 0x01});
    return out;
}

TEST(DecodeDepth, HundredNestedGroupsPassAndAreDropped) {
    // One hundred nested groups fit the budget exactly. They are skipped, and the empty envelope
    // after them is kept, so only that is written back.
    const auto message = decode_client_message(cat({nested_groups(100), delimited(1, Bytes{})}));
    ASSERT_TRUE(message.has_value()) << message.error().display();
    EXPECT_TRUE(message->has_payload());
    EXPECT_EQ(to_hex(encode_message(*message)), "0A 00");
}

TEST(DecodeDepth, BudgetUsedUp) {
    // Both exceed the budget: 101 groups, and 100 groups with one more field inside the innermost.
    for (const Bytes& payload : {nested_groups(101), nested_groups(100, hex("08 01"))}) {
        SCOPED_TRACE(payload.size());
        const auto result = decode_client_message(payload);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().display().ends_with("recursion limit reached"));
    }
    // A Ping two levels down leaves 98 levels for the groups inside it.
    const auto inside_ping = decode_client_message(delimited(1, delimited(9, nested_groups(98))));
    EXPECT_TRUE(inside_ping.has_value());
    // One group more inside the Ping goes over, and the path names only the two declared levels
    // entered.
    const auto result = decode_client_message(delimited(1, delimited(9, nested_groups(99))));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "failed to decode Protobuf message: RequestEnvelope.request: ClientMessage.payload: "
              "recursion limit reached");
}

TEST(DecodeError, DebugListsDescriptionAndPairs) {
    // A hand-built error. display() joins each pair as Type.field after the prefix, while debug()
    // lists the description and the raw pairs.
    const DecodeError error{
        DecodeError::Kind::BufferUnderflow, "buffer underflow", {{"A", "b"}, {"C", "d"}}};
    EXPECT_EQ(error.display(), "failed to decode Protobuf message: A.b: C.d: buffer underflow");
    EXPECT_EQ(
        error.debug(),
        R"(DecodeError { description: "buffer underflow", stack: [("A", "b"), ("C", "d")] })");
}

// libprotobuf's own complaints (here: invalid UTF-8 in a proto3 text, parsed
// without the strict check) do not reach standard error once the codec is in use.
TEST(ProtobufLogging, DoesNotReachStandardError) {
    (void)decode_client_message(Bytes{});
    // The decode call above puts the codec in use before standard error is captured, which the
    // claim under test depends on.
    ws::Header header;
    const std::string invalid = "\x0A\x01\xFF";
    ::testing::internal::CaptureStderr();
    // ParseFromString uses libprotobuf's own check rather than the strict decoder, so it fails on
    // the invalid byte, yet the captured output must stay empty.
    const bool parsed = header.ParseFromString(invalid);
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(parsed);
    EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace keeper_common::messages
