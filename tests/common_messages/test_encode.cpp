// Encoding of the protocol messages: the exact bytes of both channels.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>

#include "common/messages/codec.hpp"
#include "qm_data.pb.h"
#include "tests/common_messages/bytes_helpers.hpp"

namespace keeper_common::messages {
namespace {

using namespace test;
namespace ws = keeper::workspace;
namespace sn = keeper::snapshot;
namespace qd = qm::data;

using google::protobuf::Message;

// The 36-character uuid gives the length byte 0x24 in the PendingNotification row, so the nested
// lengths there are 36 + 2 + 2 = 40 (0x28) for the reference and 40 + 2 = 42 (0x2A) for the
// notification.
constexpr const char* k_uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// One table row: the name doubles as the generated test name, make builds a new message for every
// run, and expected holds the exact bytes the encoder must return.
struct EncodeCase {
    std::string name;
    std::function<std::shared_ptr<Message>()> make;
    Bytes expected;
};

// Lets gtest print a case by its name in failure output instead of dumping the struct's raw bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

// Turns a filler for a concrete message type M into a factory returning the base Message, so rows
// of different message types fit in one array; the filler is captured by value and replayed on a
// new M at each call.
template <typename M>
std::function<std::shared_ptr<Message>()> build(std::function<void(M&)> fill) {
    return [fill] {
        auto message = std::make_shared<M>();
        fill(*message);
        return message;
    };
}

class EncodeExamples : public ::testing::TestWithParam<EncodeCase> {};

// Each value encodes to the given bytes, and those bytes decode back to a value
// that encodes to the same bytes.
TEST_P(EncodeExamples, EncodesExactlyAndReadsBack) {
    // Building the message here rather than storing one in the row gives each test run its own
    // object.
    const auto message = GetParam().make();
    const Bytes encoded = encode_message(*message);
    EXPECT_EQ(to_hex(encoded), to_hex(GetParam().expected));
    // Equal capacity and size shows the encoder reserved exactly the encoded length before
    // writing, leaving no spare growth.
    EXPECT_EQ(encoded.capacity(), encoded.size());
    // encoded_length must predict the same size the encoder produced, including zero for rows with
    // nothing to write.
    EXPECT_EQ(encoded_length(*message), encoded.size());

    // New() yields an empty message of the same concrete type, so decoding needs no knowledge of
    // which type the row holds.
    std::unique_ptr<Message> decoded(message->New());
    const auto result = decode_message(encoded, *decoded);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // Comparing re-encoded bytes rather than values means a field the encoder left out, such as a
    // negative zero, only has to decode to something that is also left out.
    EXPECT_EQ(to_hex(encode_message(*decoded)), to_hex(encoded));
}

const EncodeCase k_examples[] = {
    // Host protocol, server side.
    {"PingReplyWithHeader", build<ws::ServerMessage>([](ws::ServerMessage& m) {
         // A tag byte is the field number times eight plus the wire type, so 0A, 12 and 42 are
         // fields 1, 2 and 8, each length-delimited; the outer 0C counts the twelve bytes that
         // follow it.
         m.mutable_reply()->mutable_header()->set_id("r1");
         // The id 5 fits one varint byte, giving 08 05 inside the two-byte ping message.
         m.mutable_reply()->mutable_success()->mutable_ping()->set_id(5);
     }),
     hex("0A 0C 0A 04 0A 02 72 31 12 04 42 02 08 05")},
    {"PendingNotification", build<ws::ServerMessage>([](ws::ServerMessage& m) {
         auto* reference = m.mutable_notification()->mutable_reference();
         reference->set_uuid(k_uuid);
         // Calling mutable_pending with no fields set still selects that choice, which is written
         // as the empty field 22 00.
         reference->mutable_pending();
     }),
     cat({hex("12 2A 0A 28 0A 24"), raw(k_uuid), hex("22 00")})},
    {"RemovedReference",
     build<ws::ReferenceUpdate>([](ws::ReferenceUpdate& m) { m.mutable_removed(); }), hex("2A 00")},
    {"FailedReference", build<ws::ReferenceUpdate>([](ws::ReferenceUpdate& m) {
         // 500 as a varint is F4 03: the low seven bits 0x74 with the continuation bit set, then
         // 500 >> 7 = 3.
         m.mutable_failed()->set_error_code(500);
     }),
     hex("1A 03 08 F4 03")},
    {"FailedReferenceWithCodeZero",
     build<ws::ReferenceUpdate>([](ws::ReferenceUpdate& m) { m.mutable_failed(); }), hex("1A 00")},
    {"AddReply", build<ws::Reply>([](ws::Reply& m) { m.mutable_add_media_reference(); }),
     hex("1A 00")},
    {"DuplicateReply",
     build<ws::Reply>([](ws::Reply& m) { m.mutable_duplicate_media_reference(); }), hex("22 00")},
    {"ApplyReply", build<ws::Reply>([](ws::Reply& m) { m.mutable_apply_transformation(); }),
     hex("2A 00")},
    {"RemoveReply", build<ws::Reply>([](ws::Reply& m) { m.mutable_remove_media_references(); }),
     hex("32 00")},
    {"TriggerReply", build<ws::Reply>([](ws::Reply& m) { m.mutable_trigger_media_reference(); }),
     hex("3A 00")},
    {"PingReplyIdZero", build<ws::Reply>([](ws::Reply& m) { m.mutable_ping(); }), hex("42 00")},
    {"PingReplyMinusOne", build<ws::Reply>([](ws::Reply& m) { m.mutable_ping()->set_id(-1); }),
     hex("42 0B 08 FF FF FF FF FF FF FF FF FF 01")},
    {"EmptyStartReply", build<ws::Reply>([](ws::Reply& m) { m.mutable_start(); }), hex("0A 00")},
    {"EmptyChangeShowDirectoryReply",
     build<ws::Reply>([](ws::Reply& m) { m.mutable_change_show_directory(); }), hex("12 00")},
    {"StartReplyListsEachReference", build<ws::Reply>([](ws::Reply& m) {
         // The entry holding only the pending choice encodes as 22 00 inside its own 0A 02, the
         // entry with uuid "b" as 0A 01 62 inside 0A 03; repeated entries keep insertion order.
         m.mutable_start()->add_references()->mutable_pending();
         m.mutable_start()->add_references()->set_uuid("b");
     }),
     hex("0A 09 0A 02 22 00 0A 03 0A 01 62")},
    {"HeaderWithEmptyId",
     build<ws::ReplyEnvelope>([](ws::ReplyEnvelope& m) { m.mutable_header(); }), hex("0A 00")},
    {"ReplyErrorCodeThenText", build<ws::ReplyEnvelope>([](ws::ReplyEnvelope& m) {
         // 402 = 0x192 gives the varint 92 03; the code goes before the text because fields are
         // written in field-number order.
         m.mutable_failure()->set_error_code(402);
         m.mutable_failure()->set_error_message("no");
     }),
     hex("1A 07 08 92 03 12 02 6E 6F")},
    {"ReadyWithEmptyThumbnailAndMetadata", build<ws::MediaReady>([](ws::MediaReady& m) {
         // Both submessages are present but empty, so each costs only a tag and a zero length.
         m.mutable_metadata();
         m.mutable_thumbnail();
     }),
     hex("0A 00 12 00")},
    {"ServerMessageWithoutPayload", build<ws::ServerMessage>([](ws::ServerMessage&) {}), Bytes{}},

    // Snapshot protocol.
    {"InvalidFileAnswer", build<sn::ResponseEnvelope>([](sn::ResponseEnvelope& m) {
         // "Invalid File" is 12 bytes (0x0C), so the failure body is 12 + 2 = 14 bytes (0x0E).
         m.mutable_failure()->set_message("Invalid File");
     }),
     cat({hex("12 0E 0A 0C"), raw("Invalid File")})},
    {"ErrorAbc", build<sn::ResponseEnvelope>([](sn::ResponseEnvelope& m) {
         m.mutable_failure()->set_message("abc");
     }),
     hex("12 05 0A 03 61 62 63")},
    {"SuccessWithDefaultMediaInfo", build<sn::ResponseEnvelope>([](sn::ResponseEnvelope& m) {
         // An empty metadata present inside success gives 0A 00, which makes success itself two
         // bytes long.
         m.mutable_success()->mutable_metadata();
     }),
     hex("0A 02 0A 00")},
    {"SuccessWithoutMetadata",
     build<sn::ResponseEnvelope>([](sn::ResponseEnvelope& m) { m.mutable_success(); }),
     hex("0A 00")},
    {"EmptyEnvelope", build<sn::ResponseEnvelope>([](sn::ResponseEnvelope&) {}), Bytes{}},
    {"MediaInfoRotationMinus90",
     build<sn::MediaInfo>([](sn::MediaInfo& m) { m.set_rotation(-90); }),
     hex("50 A6 FF FF FF FF FF FF FF FF 01")},
    {"MediaInfoDefaults", build<sn::MediaInfo>([](sn::MediaInfo&) {}), Bytes{}},
    {"MediaInfoAllFields", build<sn::MediaInfo>([](sn::MediaInfo& m) {
         // Floats are written as four little-endian bytes, so 25.0f is 00 00 C8 41 and 1.0f is 00
         // 00 80 3F, while 64, 48, 90 and 3 each fit one varint byte (40, 30, 5A, 03).
         m.set_url("u");
         m.set_width(64);
         m.set_height(48);
         m.set_fps(25.0f);
         m.set_duration(1.0f);
         m.set_num_audio_channels(2);
         m.set_codec("c");
         m.set_artist("a");
         m.set_title("t");
         m.set_rotation(90);
         m.set_content_type(3);
         m.set_has_alpha_channel(true);
         m.set_supports_hw_decode(true);
     }),
     hex("0A 01 75 10 40 18 30 25 00 00 C8 41 2D 00 00 80 3F 30 02 3A 01 63 42 01 61 4A 01 74 "
         "50 5A 58 03 60 01 68 01")},
    {"MediaInfoFpsNegativeZeroNotWritten",
     build<sn::MediaInfo>([](sn::MediaInfo& m) { m.set_fps(-0.0f); }), Bytes{}},
    {"MediaInfoFpsNaNWritten", build<sn::MediaInfo>([](sn::MediaInfo& m) {
         // NaN is not zero, so unlike -0.0 it is written; the quiet NaN bits 0x7FC00000 appear
         // little-endian as 00 00 C0 7F.
         m.set_fps(std::numeric_limits<float>::quiet_NaN());
     }),
     hex("25 00 00 C0 7F")},
    {"RequestWithEmptyTransformation", build<sn::Request>([](sn::Request& m) {
         m.set_input("i");
         m.set_output("o");
         // An empty but present transformation is still written as 1A 00 after the two one-letter
         // strings.
         m.mutable_transformation();
     }),
     hex("0A 01 69 12 01 6F 1A 00")},

    // qm.data and Transformation.
    {"EffectVariableIntFive", build<qd::EffectVariable>([](qd::EffectVariable& m) {
         m.set_name("a");
         // The int variant is a submessage holding 08 05, so the value 5 sits one level down
         // behind 1A 02.
         m.mutable_int_()->set_value(5);
     }),
     hex("0A 01 61 1A 02 08 05")},
    {"EffectVariableEmptyColor",
     build<qd::EffectVariable>([](qd::EffectVariable& m) { m.mutable_color(); }), hex("2A 00")},
    {"EffectColorWithZeroColor",
     build<qd::EffectColor>([](qd::EffectColor& m) { m.mutable_color(); }), hex("0A 00")},
    {"EffectWithEmptyUuidEnabled", build<qd::Effect>([](qd::Effect& m) {
         // The empty uuid submessage is written (0A 00) because presence, not content, decides;
         // the true flag follows as 10 01.
         m.mutable_uuid();
         m.set_enabled(true);
     }),
     hex("0A 00 10 01")},
    {"EffectDirectionTopLeftAll", build<qd::EffectDirection>([](qd::EffectDirection& m) {
         m.set_direction(qd::TopLeft);
         // 511 needs nine bits, so its varint is two bytes, FF 03.
         m.set_available_directions(511);
     }),
     hex("08 01 18 FF 03")},
    {"EffectDirectionMinusOne", build<qd::EffectDirection>([](qd::EffectDirection& m) {
         // An enum of -1 is sign-extended to 64 bits and takes ten varint bytes, while the
         // unsigned 4294967295 stops at five (FF FF FF FF 0F).
         m.set_direction(static_cast<qd::Direction>(-1));
         m.set_available_directions(4294967295u);
     }),
     hex("08 FF FF FF FF FF FF FF FF FF 01 18 FF FF FF FF 0F")},
    {"EffectDoubleOne", build<qd::EffectDouble>([](qd::EffectDouble& m) { m.set_value(1.0); }),
     hex("09 00 00 00 00 00 00 F0 3F")},
    {"EffectDoubleNegativeZeroNotWritten",
     build<qd::EffectDouble>([](qd::EffectDouble& m) { m.set_min(-0.0); }), Bytes{}},
    {"ColorRedOne", build<qd::Color>([](qd::Color& m) { m.set_red(1.0f); }), hex("0D 00 00 80 3F")},
    {"TransformationRotationMinus90",
     build<qd::Transformation>([](qd::Transformation& m) { m.set_rotation(-90); }),
     hex("18 A6 FF FF FF FF FF FF FF FF 01")},
    {"TransformationPremultiplied",
     build<qd::Transformation>([](qd::Transformation& m) { m.set_alpha_type(qd::Premultiplied); }),
     hex("60 02")},
    {"TransformationOneDefaultEffect",
     build<qd::Transformation>([](qd::Transformation& m) { m.add_effects(); }), hex("0A 00")},
    {"TransformationDefaults", build<qd::Transformation>([](qd::Transformation&) {}), Bytes{}},
    {"TransformationNaNPositionNegativeZeroInset",
     build<qd::Transformation>([](qd::Transformation& m) {
         // The NaN position is written but the negative zero inset is not, so only 15 00 00 C0 7F
         // remains.
         m.set_position(std::numeric_limits<float>::quiet_NaN());
         m.set_insets_top(-0.0f);
     }),
     hex("15 00 00 C0 7F")},
    {"TransformationAllScalars", build<qd::Transformation>([](qd::Transformation& m) {
         // 640 and 360 need two varint bytes each (80 05 and E8 02), 0.5f is 00 00 00 3F, and each
         // true flag and the enum take one byte after their tag.
         m.set_position(0.5f);
         m.set_rotation(90);
         m.set_width(640);
         m.set_height(360);
         m.set_insets_top(1.0f);
         m.set_insets_left(1.0f);
         m.set_insets_right(1.0f);
         m.set_insets_bottom(1.0f);
         m.set_flip_horizontally(true);
         m.set_flip_vertically(true);
         m.set_alpha_type(qd::Straight);
         m.set_use_default_native_rotation(true);
     }),
     hex("15 00 00 00 3F 18 5A 20 80 05 28 E8 02 35 00 00 80 3F 3D 00 00 80 3F 45 00 00 80 3F "
         "4D 00 00 80 3F 50 01 58 01 60 01 68 01")},
    {"EmptyVariableElement", build<qd::Effect>([](qd::Effect& m) { m.add_variables(); }),
     hex("3A 00")},
    // A negative zero deep inside lists is left out too; other values stay.
    {"NegativeZeroInsideEffects", build<sn::Request>([](sn::Request& m) {
         // The lengths grow outward by two per level, 5, 7, 9, 11, 13, because the dropped red and
         // insets_left leave only green's five bytes at the bottom.
         auto* variable = m.mutable_transformation()->add_effects()->add_variables();
         variable->mutable_color()->mutable_color()->set_red(-0.0f);
         variable->mutable_color()->mutable_color()->set_green(1.0f);
         m.mutable_transformation()->set_insets_left(-0.0f);
     }),
     hex("1A 0D 0A 0B 3A 09 2A 07 0A 05 15 00 00 80 3F")},
};

// The name generator turns each row's name into its test name, so names must stay unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Messages, EncodeExamples, ::testing::ValuesIn(k_examples),
                         [](const auto& info) { return info.param.name; });

// Fourteen bytes: the twelve counted by the outer length plus its own tag and length byte.
TEST(EncodeServerMessage, PingReplyIsFourteenBytesInAnExactBuffer) {
    ws::ServerMessage message;
    message.mutable_reply()->mutable_header()->set_id("r1");
    message.mutable_reply()->mutable_success()->mutable_ping()->set_id(5);
    const Bytes bytes = encode_server_message(message);
    EXPECT_EQ(bytes.size(), 14u);
    EXPECT_EQ(bytes.capacity(), 14u);
}

// The encoder must leave out the -0.0 fps without altering it in the caller's message; the
// duration 2.0f (00 00 00 40) keeps every nested level non-empty.
TEST(EncodeServerMessage, NegativeZeroIsDroppedWithoutTouchingTheCallersValue) {
    ws::ServerMessage message;
    auto* ready = message.mutable_notification()->mutable_reference()->mutable_ready();
    ready->mutable_metadata()->set_fps(-0.0f);
    ready->mutable_metadata()->set_duration(2.0f);
    EXPECT_EQ(to_hex(encode_server_message(message)), "12 0B 0A 09 12 07 0A 05 2D 00 00 00 40");
    // signbit tells -0.0 from +0.0, which compare equal with ==.
    EXPECT_TRUE(std::signbit(message.notification().reference().ready().metadata().fps()));
}

// Strings, a repeated effect and a double variant give a deeper message than the table rows for
// the exact-size check.
TEST(EncodeSnapshotRequest, BufferHasExactlyTheEncodedSize) {
    sn::Request request;
    request.set_input("/media/clip.mp4");
    request.set_output("/thumbs/a-b.jpg");
    auto* effect = request.mutable_transformation()->add_effects();
    effect->set_name("Blur");
    effect->add_variables()->mutable_double_()->set_value(2.5);
    const Bytes bytes = encode_snapshot_request(request);
    // ByteSizeLong is protobuf's own size count, so the buffer length is tied to it.
    EXPECT_EQ(bytes.size(), request.ByteSizeLong());
    EXPECT_EQ(bytes.capacity(), bytes.size());
    const auto decoded = decode_snapshot_request(bytes);
    ASSERT_TRUE(decoded.has_value());
    // 2.5 is exactly representable in binary, so exact equality holds after the round trip.
    EXPECT_EQ(decoded->transformation().effects(0).variables(0).double_().value(), 2.5);
}

// The encoder appends after the existing FF instead of clearing or overwriting the buffer.
TEST(EncodeSnapshotResponse, AppendsToWhatTheBufferHolds) {
    sn::ResponseEnvelope response;
    response.mutable_failure()->set_message("abc");
    Bytes buffer = hex("FF");
    ASSERT_TRUE(encode_snapshot_response(response, buffer).has_value());
    EXPECT_EQ(to_hex(buffer), "FF 12 05 0A 03 61 62 63");
}

// Twelve bytes: six for "/m.png" plus a tag and a length at each of the url, metadata and success
// levels.
TEST(EncodeSnapshotResponse, EmptyBufferGrowsToExactlyTheEncodedSize) {
    sn::ResponseEnvelope response;
    response.mutable_success()->mutable_metadata()->set_url("/m.png");
    Bytes buffer;
    ASSERT_TRUE(encode_snapshot_response(response, buffer).has_value());
    EXPECT_EQ(buffer.size(), 12u);
    EXPECT_EQ(buffer.capacity(), 12u);
}

TEST(EncodeError, NamesRequiredAndRemaining) {
    // The two constructor arguments appear in the message in order, as required and remaining.
    const EncodeError error{12, 3};
    EXPECT_EQ(error.display(),
              "failed to encode Protobuf message; insufficient buffer capacity (required: 12, "
              "remaining: 3)");
}

}  // namespace
}  // namespace keeper_common::messages
