// The client errors: every kind of failure with its code and exact text, the
// log texts of handler and connection errors, and what a packet decodes to.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "common/messages/codec.hpp"
#include "mediakeeper/connection/v1/handler.hpp"
#include "support.hpp"

namespace {

using namespace mediakeeper::connection::v1;
using keeper_common::IoError;
using keeper_common::Uuid;
using keeper_common::actor::MailboxError;
using mediakeeper::workspace::WorkspaceError;
namespace db = mediakeeper::db;
namespace generator = mediakeeper::generator;

// Builds an IoError from a generic-category code, so its text is the system message for that code
// followed by the code number.
IoError os_error(int code) { return IoError::from(std::error_code(code, std::generic_category())); }

// Nests a workspace error kind inside the handler's Workspace alternative, which is how most rows
// below reach to_client_error.
HandlerError in_workspace(WorkspaceError::Kind kind) {
    return HandlerError{HandlerError::Workspace{WorkspaceError{std::move(kind)}}};
}

// One table row: the handler error, and the code and exact text that to_client_error must give for
// it.
struct Case {
    HandlerError error;
    std::uint32_t code;
    std::string message;
};

// The codes are not one scheme. A bad UUID gets 401, an invalid request 402, and folder and
// watcher failures get 201 to 203. A closed mailbox gives the same 500 and text whether it comes
// straight from the handler or from inside the generator.
TEST(ClientErrors, EveryFailureHasItsCodeAndText) {
    const Uuid uuid{Uuid::Octets{0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb,
                                 0x68, 0x0e, 0x5f, 0xe0, 0xc8}};
    // The code numbers are written out, so these expected texts hold only where ENOENT is 2 and
    // EACCES is 13.
    const std::string enoent =
        std::error_code(ENOENT, std::generic_category()).message() + " (os error 2)";
    const std::string eacces =
        std::error_code(EACCES, std::generic_category()).message() + " (os error 13)";
    // Only the prefix of the watcher row is pinned; the rest of its expected text comes from
    // monitor.display().
    keeper_common::platform::WatchError watch;
    watch.kind = keeper_common::platform::WatchError::Kind::PathNotFound;
    watch.text = "No path was found.";
    watch.paths = {"/shows/a/Media/Assets"};
    const mediakeeper::monitor::MonitorError monitor{
        mediakeeper::monitor::MonitorError::Notify{watch}};

    const std::vector<Case> cases = {
        {HandlerError{HandlerError::NotImplemented{}}, 501, "Not implemented"},
        {HandlerError{HandlerError::RequestEmpty{}}, 400, "No request body was received"},
        {HandlerError{HandlerError::Actor{MailboxError::Closed}}, 500,
         "Actors communication error: Mailbox has closed"},
        {HandlerError{HandlerError::Uuid{keeper_common::parse_uuid("a-b-c").error()}}, 401,
         "Invalid UUID: invalid group count: expected 5, found 3"},
        {HandlerError{HandlerError::InvalidRequest{"Transformation is required"}}, 402,
         "Invalid request: Transformation is required"},
        {in_workspace(WorkspaceError::Communication{MailboxError::Timeout}), 500,
         "Actors communication error: Message delivery timed out"},
        {in_workspace(WorkspaceError::CanonicalizePath{"/no/such/show", os_error(ENOENT)}), 500,
         "Path '/no/such/show' can't be canonicalized and is probably invalid: " + enoent},
        {in_workspace(WorkspaceError::Generator{
             generator::GeneratorError{generator::GeneratorError::Mailbox{MailboxError::Closed}}}),
         500, "Actors communication error: Mailbox has closed"},
        {in_workspace(WorkspaceError::Generator{generator::GeneratorError{
             generator::GeneratorError::Generator{"Generator error Invalid File"}}}),
         502, "Thumbnail generator error: Generator error Invalid File"},
        {in_workspace(
             WorkspaceError::Database{db::DbError{db::DbError::SourceReferenceMissing{uuid}}}),
         404, "Can't find reference: 67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {in_workspace(WorkspaceError::MediaFolder{os_error(EACCES)}), 201,
         "Media folder does not exist and can't be created: " + eacces},
        {in_workspace(WorkspaceError::ThumbnailsFolder{os_error(EACCES)}), 203,
         "Thumbnails folder does not exist and can't be created: " + eacces},
        {in_workspace(WorkspaceError::Watcher{monitor}), 203,
         "File System Watcher error: " + monitor.display()},
        {in_workspace(WorkspaceError::InvalidPath{"/"}), 404, "Path not found: /"},
        {in_workspace(WorkspaceError::ConfigDir{}), 500,
         "Can't get config dir. Probably a broken OS"},
        {in_workspace(WorkspaceError::MetaFolder{os_error(EACCES)}), 202,
         "Meta folder does not exist and can't be created: " + eacces},
    };
    // The row's message goes with the code check, so a wrong code names the row it came from.
    for (const auto& c : cases) {
        const ClientError client = to_client_error(c.error);
        EXPECT_EQ(client.code, c.code) << c.message;
        EXPECT_EQ(client.message, c.message);
    }
}

// Every database error other than a missing source reference becomes a 500 with "DB error: "
// before the database error's own text. This holds whatever uuid these errors carry, since the
// expected text is taken from display().
TEST(ClientErrors, EveryOtherDatabaseErrorIsInternal) {
    const Uuid uuid = Uuid::new_v4();
    const std::vector<db::DbError> errors = {
        db::DbError{db::DbError::RocksDB{"IO error: disk full"}},
        db::DbError{db::DbError::AssetMissing{uuid}},
        db::DbError{db::DbError::SourceSnapshotMissing{uuid}},
        db::DbError{db::DbError::SnapshotNotFound{db::SnapshotId{uuid, Uuid::nil()}}},
        db::DbError{db::DbError::Serialize{keeper_common::json::Error{"expected value", 1, 1}}},
    };
    // Each error is wrapped as the workspace's Database kind before conversion, as in the table
    // above.
    for (const auto& error : errors) {
        const auto client = to_client_error(in_workspace(WorkspaceError::Database{error}));
        EXPECT_EQ(client.code, 500U);
        EXPECT_EQ(client.message, "DB error: " + error.display());
    }
}

// display() gives the log text, which can differ from what the client is sent. For example, an
// empty request is logged as "Request is empty" but the client reads "No request body was
// received", and the log says "Actor" where the client reads "Actors".
TEST(ClientErrors, LogTextsDifferFromClientTexts) {
    EXPECT_EQ(HandlerError{HandlerError::RequestEmpty{}}.display(), "Request is empty");
    EXPECT_EQ(HandlerError{HandlerError::Actor{MailboxError::Closed}}.display(),
              "Actor communication error: Mailbox has closed");
    EXPECT_EQ(HandlerError{HandlerError::NotImplemented{}}.display(), "Not implemented");
    // An empty string fails UUID parsing on its length, and the parser's message is kept after
    // "Uuid error: ".
    EXPECT_EQ(HandlerError{HandlerError::Uuid{keeper_common::parse_uuid("").error()}}.display(),
              "Uuid error: invalid length: expected length 32 for simple format, found 0");
    EXPECT_EQ(HandlerError{HandlerError::InvalidRequest{"x"}}.display(), "Invalid request: x");
    const WorkspaceError workspace{WorkspaceError::ConfigDir{}};
    // A workspace error is logged with its own display behind a "Workspace error: " prefix.
    EXPECT_EQ(HandlerError{HandlerError::Workspace{workspace}}.display(),
              "Workspace error: " + workspace.display());

    // These are the texts decode_packet returns when it rejects a packet.
    EXPECT_EQ(ConnectionError{ConnectionError::PayloadEmpty{}}.display(), "Payload is empty");
    EXPECT_EQ(ConnectionError{ConnectionError::HeaderEmpty{}}.display(), "Header is empty");
    EXPECT_EQ(ConnectionError{ConnectionError::Actor{MailboxError::Timeout}}.display(),
              "Actor communication error: Message delivery timed out");
    EXPECT_EQ(ConnectionError{ConnectionError::Io{IoError::unexpected_eof()}}.display(),
              "I/O error: early eof");
    // An operating-system error names its code, as in replies.
    EXPECT_EQ(ConnectionError{ConnectionError::Io{os_error(EPIPE)}}.display(),
              "I/O error: " + std::error_code(EPIPE, std::generic_category()).message() +
                  " (os error 32)");
}

// Checks run in a fixed order. A message with no payload fails as an empty payload, even though it
// also has no header. A payload with no header fails next, and only a message with both decodes,
// taking its id from the header.
TEST(DecodePacket, NeedsAnEnvelopeAndAHeader) {
    keeper::workspace::ClientMessage message;
    EXPECT_EQ(decode_packet(keeper_common::messages::encode_message(message)).error().display(),
              "Payload is empty");

    message.mutable_payload()->mutable_ping()->set_id(3);
    EXPECT_EQ(decode_packet(keeper_common::messages::encode_message(message)).error().display(),
              "Header is empty");

    message.mutable_payload()->mutable_header()->set_id("r1");
    auto decoded = decode_packet(keeper_common::messages::encode_message(message));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->id, "r1");
    EXPECT_EQ(decoded->envelope.ping().id(), 3);

    // Bytes the protobuf parser rejects; only the prefix is checked, since the rest of the text
    // comes from the protobuf library.
    const std::vector<std::uint8_t> garbage = {0x0A, 0x05, 0x01};
    auto failed = decode_packet(garbage);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().display().starts_with(
        "Protobuf decode error: failed to decode Protobuf message: "))
        << failed.error().display();
}

// success_reply puts the request id into the reply header. The byte comparison pins the full wire
// encoding of that reply.
TEST(Replies, EchoTheHeaderWithSuccessOrFailure) {
    keeper::workspace::Reply reply;
    reply.mutable_ping()->set_id(5);
    // The worked example of the protocol: a ping reply for the request r1.
    const auto bytes = keeper_common::messages::encode_server_message(success_reply("r1", reply));
    const std::vector<std::uint8_t> expected = {0x0A, 0x0C, 0x0A, 0x04, 0x0A, 0x02, 'r',
                                                '1',  0x12, 0x04, 0x42, 0x02, 0x08, 0x05};
    EXPECT_EQ(bytes, expected);

    // error_reply takes its code and text from the same conversion as the table, so an empty
    // request gives 400.
    const auto failure = error_reply("r2", HandlerError{HandlerError::RequestEmpty{}});
    EXPECT_EQ(failure.reply().header().id(), "r2");
    EXPECT_EQ(failure.reply().failure().error_code(), 400);
    EXPECT_EQ(failure.reply().failure().error_message(), "No request body was received");
}

// Both texts here are over a mebibyte. The reply must carry the whole id and the whole error text,
// while the log line stays under 1024 bytes.
TEST(Replies, LogClientTextsCutButEchoTheWholeId) {
    // A client may send megabytes where an identifier or a path belongs.
    const std::string id = "id-" + std::string(1 << 20, 'i') + "-end";
    const std::string path = "/shows/" + std::string(1 << 20, 'p');
    // Captures the log output written from this point on, so the lookup below finds only this
    // reply's line.
    const testutil::LogSince log;
    const auto reply = error_reply(
        id, in_workspace(WorkspaceError::CanonicalizePath{path, os_error(ENAMETOOLONG)}));
    EXPECT_EQ(reply.reply().header().id(), id);
    EXPECT_EQ(reply.reply().failure().error_code(), 500);
    // The expected size is the path, plus the error template with the path taken out, plus the OS
    // error text. The equality therefore shows that nothing was cut from the client's message.
    EXPECT_EQ(reply.reply().failure().error_message().size(),
              path.size() +
                  std::string("Path '' can't be canonicalized and is probably invalid: ").size() +
                  os_error(ENAMETOOLONG).display().size());

    const std::string lines = log.lines();
    const auto at = lines.find("Request ended up with an error. It will be sent to the client.");
    ASSERT_NE(at, std::string::npos) << lines.substr(0, 2000);
    // The line runs from the marker to the next newline. If there is no newline, find gives npos
    // and substr takes the rest of the log.
    const std::string line = lines.substr(at, lines.find('\n', at) - at);
    EXPECT_LT(line.size(), 1024U) << line.substr(0, 2000);
    // Each text keeps its beginning and its end, and says how much is left out.
    EXPECT_NE(line.find(" id=id-iii"), std::string::npos) << line;
    EXPECT_NE(line.find("iii-end"), std::string::npos) << line;
    // In the log the path is shown in parentheses after "Path", unlike the quoted path in the
    // client text.
    EXPECT_NE(line.find(" error=Workspace error: Path (/shows/ppp"), std::string::npos) << line;
    EXPECT_NE(line.find(os_error(ENAMETOOLONG).display()), std::string::npos) << line;
    // There is one cut marker for the id and one for the error text, so each of the two long texts
    // was shortened once.
    EXPECT_EQ(testutil::count_of(line, " bytes cut]"), 2U) << line;
}

}  // namespace
