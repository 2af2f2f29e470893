// A connection driven by a client over a socket pair, against a stand-in
// factory and stand-in workspaces: the first-request rule, the dispatch of
// every request kind, one request at a time, replies before the notifications
// they cause, moving between workspaces, and how a connection ends.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/messages/codec.hpp"
#include "mediakeeper/connection/v1/connection.hpp"
#include "mediakeeper/workspace/factory.hpp"
#include "support.hpp"
#include "support/testutil.hpp"

namespace {

namespace actor = keeper_common::actor;
namespace ws = keeper::workspace;
namespace wsp = mediakeeper::workspace;
using connection_test::Loop;
using connection_test::Peer;
using wsp::WorkspaceError;

// Both identifiers are in lower-case hyphenated form, which is how the connection's parsed
// identifiers print through to_string. Requests below that spell them another way (upper case
// without hyphens, braces, a urn:uuid: prefix) are expected to reach the workspace as exactly
// these strings.
constexpr const char* k_uuid_a = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* k_uuid_b = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Only the uuid is set. Calling mutable_pending() without assigning anything selects the pending
// case with an empty message. The tests read nothing but the uuid back from such updates.
ws::ReferenceUpdate pending(const std::string& uuid) {
    ws::ReferenceUpdate update;
    update.set_uuid(uuid);
    update.mutable_pending();
    return update;
}

using Release = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// A workspace stand-in: records requests, publishes what it is told to while a
// request is in progress, and can hold a request until the test releases it.
// Its fields are used on the loop's thread.
struct FakeWorkspace {
    // Sent back whole, as a copy, to every GetReferences. FirstRequestMustBeStart sees them in the
    // Start reply.
    std::vector<ws::ReferenceUpdate> references;
    // Once set, every later request is recorded and published for, then answered with this error
    // instead of an empty WorkspaceReply.
    std::optional<WorkspaceError> request_error;
    // Published through the registry before the reply is sent. The connection therefore has
    // notifications in hand while the reply is still owed, and the tests check which one the
    // client sees first.
    std::vector<ws::ReferenceUpdate> publish_on_request;
    // Read afresh at each request, so setting it through loop.run affects only requests that
    // arrive afterwards. When true, each request waits for one value on release before it
    // publishes and replies.
    bool hold = false;
    // Every request in arrival order, recorded before any hold or error. Tests copy it out through
    // ConnectionTest::received.
    std::vector<wsp::WorkspaceRequest> received;
    // Filled by the SubscriptionMessages the connection sends. publish() delivers to the
    // connections subscribed here; size() and live_subscribers() let tests see whether a
    // connection's entry has gone.
    mediakeeper::SubscriptionRegistry registry;
    wsp::WorkspaceAddress address;
    // A channel created with capacity 16 in add_workspace. Each try_send frees one held request.
    // The fixture closes it so that a request still held does not keep the coroutine waiting.
    std::shared_ptr<Release> release;
};

// Runs on the loop's thread until receive gives an empty result, which the fixture brings about by
// closing the mailbox. Message kinds other than the three handled are dropped without a reply.
asio::awaitable<void> run_fake_workspace(
    std::shared_ptr<FakeWorkspace> w,
    std::shared_ptr<actor::Mailbox<wsp::WorkspaceMessage>> mailbox) {
    while (auto message = co_await mailbox->receive()) {
        if (auto* request = std::get_if<wsp::WorkspaceRequestMessage>(&*message)) {
            w->received.push_back(request->request);
            // as_tuple turns a closed channel into an error code instead of an exception. The
            // result is discarded, so a close releases the request just as a sent value does.
            if (w->hold) {
                (void)co_await w->release->async_receive(
                    asio::experimental::as_tuple(asio::use_awaitable));
            }
            // This publishing happens before the reply. If the order were reversed, the
            // reply-before-notification tests would not exercise the connection's ordering at all.
            for (const auto& update : w->publish_on_request) w->registry.publish(update);
            if (w->request_error) {
                request->reply.send(std::unexpected(*w->request_error));
            } else {
                request->reply.send(wsp::WorkspaceReply{});
            }
        } else if (auto* get = std::get_if<wsp::GetReferences>(&*message)) {
            // Answers with a copy of the current list. Tests set the list before the Start or
            // ChangeShowDirectory that reads it.
            get->reply.send(w->references);
        } else if (auto* subscription = std::get_if<wsp::SubscriptionMessage>(&*message)) {
            // The subscription change is applied first and only then acknowledged. A connection
            // that waits for the Unit reply is therefore registered before it goes on.
            w->registry.apply(subscription->subscription);
            subscription->reply.send(actor::Unit{});
        }
    }
}

// A factory stand-in: show directories by name, or the error to answer.
struct FakeFactory {
    // Keyed by the path string exactly as the LoadWorkspace message carries it. No normalisation
    // is done, so "/shows/a" and "/shows/a/" are different entries.
    std::map<std::string, std::shared_ptr<FakeWorkspace>> workspaces;
    std::map<std::string, WorkspaceError> failures;
};

// Answers each LoadWorkspace with one of three results: a workspace address, a configured error,
// or a CanonicalizePath error for unknown paths.
asio::awaitable<void> run_fake_factory(
    std::shared_ptr<FakeFactory> f, std::shared_ptr<actor::Mailbox<wsp::FactoryMessage>> mailbox) {
    while (auto received = co_await mailbox->receive()) {
        // Connections only load workspaces.
        auto* message = std::get_if<wsp::LoadWorkspace>(&*received);
        // Other FactoryMessage kinds get no reply at all.
        if (message == nullptr) continue;
        const std::string path = message->path.string();
        // Workspaces are looked up before failures, so a path present in both maps loads
        // successfully.
        if (auto found = f->workspaces.find(path); found != f->workspaces.end()) {
            message->reply.send(found->second->address);
        } else if (auto failed = f->failures.find(path); failed != f->failures.end()) {
            message->reply.send(std::unexpected(failed->second));
        } else {
            // The default for a path in neither map. FirstRequestMustBeStart relies on it,
            // expecting code 500 and a message that begins "Path '/shows/missing' can't be
            // canonicalized".
            message->reply.send(std::unexpected(WorkspaceError{WorkspaceError::CanonicalizePath{
                path, keeper_common::IoError::from(
                          std::make_error_code(std::errc::no_such_file_or_directory))}}));
        }
    }
}

using FillRequest = std::function<void(ws::RequestEnvelope&)>;

// The payload of `message` as the client sends it.
std::string payload_of(const ws::ClientMessage& message) {
    // Encoded bytes are copied into a std::string because Peer writes and frames strings.
    const auto bytes = keeper_common::messages::encode_message(message);
    return std::string(bytes.begin(), bytes.end());
}

// The payload of an envelope with header `id` that `fill` completes.
std::string request_payload(const std::string& id, const FillRequest& fill) {
    // The header id is set before fill runs. A fill that does nothing therefore leaves an envelope
    // carrying a header and no request body, which the connection answers with code 400.
    ws::ClientMessage message;
    message.mutable_payload()->mutable_header()->set_id(id);
    fill(*message.mutable_payload());
    return payload_of(message);
}

// `count` framed pings to write at once, the i-th with header "p<i>" and id i.
std::string ping_burst(int count) {
    // Each request is framed separately and the frames are concatenated, so one write_all hands
    // the connection several packets at once. With count 3, for example, the ids are p0, p1 and p2
    // carrying ping ids 0, 1 and 2.
    std::string burst;
    for (int i = 0; i < count; ++i) {
        burst += Peer::frame(request_payload(
            fmt::format("p{}", i), [i](ws::RequestEnvelope& e) { e.mutable_ping()->set_id(i); }));
    }
    return burst;
}

// One client of the connection under test.
struct Client {
    std::unique_ptr<Peer> peer;
    // The handle returned by Connection::create. Tests only call is_alive() on it, and only on the
    // loop's thread, through connection_alive().
    mediakeeper::ReferenceUpdateRecipient connection;

    // Writes an already built ClientMessage as one packet, so tests can send messages that
    // request() could not build, such as one without a header.
    bool send(const ws::ClientMessage& message) { return peer->write_packet(payload_of(message)); }

    // Sends an envelope with header `id` that `fill` completes.
    bool request(const std::string& id, const FillRequest& fill) {
        return peer->write_packet(request_payload(id, fill));
    }

    // Empty when the peer yields no packet or when the bytes do not decode as a ServerMessage.
    // Callers turn an empty result into a test failure.
    std::optional<ws::ServerMessage> receive() {
        auto payload = peer->read_packet();
        if (!payload) return std::nullopt;
        auto decoded = keeper_common::messages::decode_as<ws::ServerMessage>(
            std::span(reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size()));
        if (!decoded) return std::nullopt;
        return std::move(*decoded);
    }

    // The next message, which must be the reply to `id`.
    ws::ReplyEnvelope reply(const std::string& id) {
        auto message = receive();
        EXPECT_TRUE(message && message->has_reply()) << "no reply to " << id;
        if (!message || !message->has_reply()) return {};
        // A notification or a different reply arriving first fails this check. That is how the
        // tests detect a broken order between replies and notifications.
        EXPECT_EQ(message->reply().header().id(), id);
        return message->reply();
    }

    // The next message, which must be a notification.
    ws::ReferenceUpdate notification() {
        auto message = receive();
        EXPECT_TRUE(message && message->has_notification()) << "no notification";
        if (!message || !message->has_notification()) return {};
        return message->notification().reference();
    }

    // True when nothing has arrived (without waiting).
    bool nothing_arrived() {
        // MSG_PEEK leaves any byte in place for later reads. MSG_DONTWAIT makes recv return -1 at
        // once when the buffer is empty. At end of stream recv returns 0, so a closed connection
        // does not count as nothing arrived.
        char c = 0;
        return ::recv(peer_fd(), &c, 1, MSG_DONTWAIT | MSG_PEEK) < 0;
    }

    int peer_fd() const { return peer->fd(); }

    // Sends a Start for `show` and blocks until the next message, which must be its reply.
    ws::ReplyEnvelope start(const std::string& id, const std::string& show) {
        request(id, [&](ws::RequestEnvelope& e) { e.mutable_start()->set_show_directory(show); });
        return reply(id);
    }
};

// Members are destroyed in reverse order after the destructor body runs. The body closes every
// mailbox and channel first, then factory is released, and only then does Loop stop and join its
// thread.
class ConnectionTest : public ::testing::Test {
  protected:
    Loop loop;
    // Shared with the factory coroutine. Its maps are written here before a request needs them, or
    // inside loop.run on the loop's thread.
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();

    ConnectionTest() {
        loop.run([&] {
            // The connection is given only its socket halves, so this address is registered as the
            // WorkspaceFactoryAddress service of the loop's system before any connection is made.
            auto address = actor::make_address<wsp::FactoryMessage>(loop.io().get_executor());
            asio::co_spawn(loop.io(), run_fake_factory(factory, address.mailbox()), asio::detached);
            loop.system().register_service<wsp::WorkspaceFactoryAddress>(address);
            return 0;
        });
    }

    // Closing the mailboxes makes each receive loop end, and closing release ends any request
    // still held. Both happen inside loop.run, on the thread those coroutines use.
    ~ConnectionTest() override {
        // Close the stand-ins so that their loops end before the loop stops.
        loop.run([&] {
            // The service is looked up again rather than kept, and it is only closed if the lookup
            // finds it.
            if (auto f = loop.system().service<wsp::WorkspaceFactoryAddress>())
                f->mailbox()->close();
            for (auto& [name, w] : factory->workspaces) {
                w->address.mailbox()->close();
                w->release->close();
            }
            return 0;
        });
    }

    // Creation, spawning and the map insertion all run inside loop.run. The factory coroutine,
    // which reads the map, runs on that same thread.
    std::shared_ptr<FakeWorkspace> add_workspace(const std::string& show) {
        return loop.run([&] {
            auto w = std::make_shared<FakeWorkspace>();
            w->address = actor::make_address<wsp::WorkspaceMessage>(loop.io().get_executor());
            w->release = std::make_shared<Release>(loop.io().get_executor(), 16);
            asio::co_spawn(loop.io(), run_fake_workspace(w, w->address.mailbox()), asio::detached);
            factory->workspaces[show] = w;
            return w;
        });
    }

    // The socket is made on the loop's io_context, then split and handed to Connection::create on
    // the loop's thread. The test keeps only the other descriptor, wrapped in a Peer, plus the
    // recipient handle.
    Client connect() {
        auto [socket, fd] = connection_test::socket_pair(loop.io());
        auto shared = std::make_shared<keeper_common::platform::LocalSocket>(std::move(socket));
        auto recipient = loop.run([&] {
            auto [reader, writer] = keeper_common::platform::split(std::move(*shared));
            return mediakeeper::connection::v1::Connection::create(std::move(reader),
                                                                   std::move(writer));
        });
        return Client{std::make_unique<Peer>(fd), recipient};
    }

    // Publishes the way the workspace itself would, on the loop's thread, but outside any request.
    // It is used to test how notifications are delivered on their own.
    void publish(const std::shared_ptr<FakeWorkspace>& w, const ws::ReferenceUpdate& update) {
        loop.run([&] {
            w->registry.publish(update);
            return 0;
        });
    }

    // Returns a copy taken on the loop's thread, so the test thread never reads the vector while
    // the workspace appends to it.
    std::vector<wsp::WorkspaceRequest> received(const std::shared_ptr<FakeWorkspace>& w) {
        return loop.run([&] { return w->received; });
    }

    bool connection_alive(const Client& client) {
        return loop.run([&] { return client.connection.is_alive(); });
    }
};

// The order matters: every request before a successful Start is refused, including one with no
// body and a Start that fails. Only then is a second Start refused with a different message.
TEST_F(ConnectionTest, FirstRequestMustBeStart) {
    auto show = add_workspace("/shows/a");
    show->references = {pending(k_uuid_a)};
    auto client = connect();

    client.request("p1", [](ws::RequestEnvelope& e) { e.mutable_ping()->set_id(1); });
    auto refused = client.reply("p1");
    EXPECT_EQ(refused.failure().error_code(), 402);
    EXPECT_EQ(refused.failure().error_message(),
              "Invalid request: First request must be SelectShowDirectory");

    // The fill leaves the envelope with only its header, so there is no request body.
    client.request("e1", [](ws::RequestEnvelope&) {});
    auto empty = client.reply("e1");
    EXPECT_EQ(empty.failure().error_code(), 400);
    EXPECT_EQ(empty.failure().error_message(), "No request body was received");

    // "/shows/missing" is in neither factory map, so the default canonicalisation error answers
    // it.
    auto missing = client.start("s0", "/shows/missing");
    EXPECT_EQ(missing.failure().error_code(), 500);
    EXPECT_TRUE(missing.failure().error_message().starts_with(
        "Path '/shows/missing' can't be canonicalized"))
        << missing.failure().error_message();

    auto started = client.start("s1", "/shows/a");
    ASSERT_TRUE(started.has_success());
    // The one reference comes from show->references, which is read through GetReferences.
    ASSERT_EQ(started.success().start().references_size(), 1);
    EXPECT_EQ(started.success().start().references(0).uuid(), k_uuid_a);

    auto again = client.start("s2", "/shows/a");
    EXPECT_EQ(again.failure().error_code(), 402);
    EXPECT_EQ(again.failure().error_message(),
              "Invalid request: Start can't be called second time");

    // Selected now: a ping is answered.
    client.request("p2", [](ws::RequestEnvelope& e) { e.mutable_ping()->set_id(42); });
    EXPECT_EQ(client.reply("p2").success().ping().id(), 42);
}

// The error kinds map to their own codes: InvalidPath gives 404 with its path in the message.
// After the failure the ping is still refused as a first request, and a later Start succeeds.
TEST_F(ConnectionTest, AFailedStartLeavesTheConnectionUnselected) {
    factory->failures["/shows/bad"] = WorkspaceError{WorkspaceError::InvalidPath{"/"}};
    add_workspace("/shows/a");
    auto client = connect();
    auto failed = client.start("s1", "/shows/bad");
    EXPECT_EQ(failed.failure().error_code(), 404);
    EXPECT_EQ(failed.failure().error_message(), "Path not found: /");
    client.request("p1", [](ws::RequestEnvelope& e) { e.mutable_ping()->set_id(1); });
    EXPECT_EQ(client.reply("p1").failure().error_code(), 402);
    EXPECT_TRUE(client.start("s2", "/shows/a").has_success());
}

// None of these three packets gets a reply. The proof is the next read: a reply to any of them
// would arrive before s1's reply and fail its header check.
TEST_F(ConnectionTest, PacketsThatAreNoRequestGetNoReply) {
    add_workspace("/shows/a");
    auto client = connect();
    client.peer->write_packet("\x0a\x05\x01");  // a truncated envelope
    client.send(ws::ClientMessage{});           // no envelope
    ws::ClientMessage headless;
    headless.mutable_payload()->mutable_ping()->set_id(9);
    client.send(headless);  // no header
    // The next valid packet is the first request and is answered normally.
    EXPECT_TRUE(client.start("s1", "/shows/a").has_success());
    // Undecodable bytes after selection are dropped too. The next reply read must be p1's.
    client.peer->write_packet("\xff\xff");
    client.request("p1", [](ws::RequestEnvelope& e) { e.mutable_ping()->set_id(7); });
    EXPECT_EQ(client.reply("p1").success().ping().id(), 7);
}

// Identifiers written in upper-case simple form, in braces or with a urn:uuid: prefix all reach
// the workspace in hyphenated lower-case form. The url is passed through unchanged.
TEST_F(ConnectionTest, DispatchesEveryRequestKindWithCanonicalIdentifiers) {
    auto show = add_workspace("/shows/a");
    auto client = connect();
    ASSERT_TRUE(client.start("s", "/shows/a").has_success());

    client.request("add", [](ws::RequestEnvelope& e) {
        e.mutable_add_media_reference()->set_uuid("67E5504410B1426F9247BB680E5FE0C8");
        e.mutable_add_media_reference()->set_url("relative/../clip.mov");
    });
    EXPECT_TRUE(client.reply("add").success().has_add_media_reference());

    client.request("dup", [](ws::RequestEnvelope& e) {
        e.mutable_duplicate_media_reference()->set_source_uuid(std::string("{") + k_uuid_a + "}");
        e.mutable_duplicate_media_reference()->set_dest_uuid(std::string("urn:uuid:") + k_uuid_b);
    });
    EXPECT_TRUE(client.reply("dup").success().has_duplicate_media_reference());

    client.request("apply", [](ws::RequestEnvelope& e) {
        e.mutable_apply_transformation()->set_uuid(k_uuid_a);
        e.mutable_apply_transformation()->mutable_transformation()->set_rotation(90);
    });
    EXPECT_TRUE(client.reply("apply").success().has_apply_transformation());

    client.request("remove", [](ws::RequestEnvelope& e) {
        e.mutable_remove_media_references()->add_uuid(k_uuid_b);
        e.mutable_remove_media_references()->add_uuid(k_uuid_b);
        e.mutable_remove_media_references()->set_purge_asset(true);
    });
    EXPECT_TRUE(client.reply("remove").success().has_remove_media_references());

    // A remove with no uuids is still sent on, which makes it the fifth of the six recorded
    // requests.
    client.request("none", [](ws::RequestEnvelope& e) { e.mutable_remove_media_references(); });
    EXPECT_TRUE(client.reply("none").success().has_remove_media_references());

    client.request("trigger", [](ws::RequestEnvelope& e) {
        e.mutable_trigger_media_reference()->add_uuid(k_uuid_a);
        e.mutable_trigger_media_reference()->add_uuid(k_uuid_b);
    });
    EXPECT_TRUE(client.reply("trigger").success().has_trigger_media_reference());

    // The requests are recorded in the order they were sent, so each index matches one request
    // above.
    const auto requests = received(show);
    ASSERT_EQ(requests.size(), 6U);
    const auto& add = std::get<wsp::AddMediaReference>(requests[0]);
    EXPECT_EQ(add.uuid.to_string(), k_uuid_a);
    EXPECT_EQ(add.url, std::filesystem::path("relative/../clip.mov"));
    const auto& dup = std::get<wsp::DuplicateMediaReference>(requests[1]);
    EXPECT_EQ(dup.source_uuid.to_string(), k_uuid_a);
    EXPECT_EQ(dup.dest_uuid.to_string(), k_uuid_b);
    const auto& apply = std::get<wsp::ApplyTransformation>(requests[2]);
    EXPECT_EQ(apply.uuid.to_string(), k_uuid_a);
    EXPECT_EQ(apply.transformation.rotation(), 90);
    const auto& remove = std::get<wsp::RemoveMediaReferences>(requests[3]);
    ASSERT_EQ(remove.uuids.size(), 2U);
    EXPECT_EQ(remove.uuids[1].to_string(), k_uuid_b);
    EXPECT_TRUE(remove.purge_asset);
    EXPECT_TRUE(std::get<wsp::RemoveMediaReferences>(requests[4]).uuids.empty());
    const auto& trigger = std::get<wsp::TriggerMediaReference>(requests[5]);
    ASSERT_EQ(trigger.uuids.size(), 2U);
    EXPECT_EQ(trigger.uuids[0].to_string(), k_uuid_a);
}

// Each case fails before the workspace is asked. The check at the end expects received(show) to
// stay empty after all nine.
TEST_F(ConnectionTest, InvalidRequestsAreAnsweredAndNothingIsSent) {
    auto show = add_workspace("/shows/a");
    auto client = connect();
    ASSERT_TRUE(client.start("s", "/shows/a").has_success());

    struct Case {
        std::function<void(ws::RequestEnvelope&)> fill;
        int code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[](ws::RequestEnvelope& e) {
             e.mutable_add_media_reference()->set_uuid("67e55044-10b1-426f");
         },
         401, "Invalid UUID: invalid group count: expected 5, found 3"},
        {[](ws::RequestEnvelope& e) { e.mutable_add_media_reference()->set_uuid(""); }, 401,
         "Invalid UUID: invalid length: expected length 32 for simple format, found 0"},
        {[](ws::RequestEnvelope& e) {
             e.mutable_add_media_reference()->set_uuid("g7e55044-10b1-426f-9247-bb680e5fe0c8");
         },
         401,
         "Invalid UUID: invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], "
         "found `g` at 1"},
        {[](ws::RequestEnvelope& e) {
             e.mutable_remove_media_references()->add_uuid(k_uuid_a);
             e.mutable_remove_media_references()->add_uuid("x");
         },
         401,
         "Invalid UUID: invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], "
         "found `x` at 1"},
        {[](ws::RequestEnvelope& e) {
             e.mutable_duplicate_media_reference()->set_source_uuid("1");
             e.mutable_duplicate_media_reference()->set_dest_uuid("22");
         },
         401, "Invalid UUID: invalid length: expected length 32 for simple format, found 1"},
        {[](ws::RequestEnvelope& e) { e.mutable_trigger_media_reference()->add_uuid("a-b"); }, 401,
         "Invalid UUID: invalid group count: expected 5, found 2"},
        // The identifier is examined before the transformation.
        {[](ws::RequestEnvelope& e) { e.mutable_apply_transformation()->set_uuid("bxd"); }, 401,
         "Invalid UUID: invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], "
         "found `x` at 2"},
        {[](ws::RequestEnvelope& e) { e.mutable_apply_transformation()->set_uuid(k_uuid_a); }, 402,
         "Invalid request: Transformation is required"},
        {[](ws::RequestEnvelope&) {}, 400, "No request body was received"},
    };
    // The ids are r0 to r8, and the case index is printed with each failure.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string id = "r" + std::to_string(i);
        client.request(id, cases[i].fill);
        auto reply = client.reply(id);
        EXPECT_EQ(reply.failure().error_code(), cases[i].code) << id;
        EXPECT_EQ(reply.failure().error_message(), cases[i].message) << id;
    }
    // The invalid requests sent nothing to the workspace.
    EXPECT_TRUE(received(show).empty());
}

// request_error is set after Start because Start itself sends no WorkspaceRequest here; it only
// loads the workspace and reads its references.
TEST_F(ConnectionTest, WorkspaceErrorsAreAnsweredWithTheirCodes) {
    auto show = add_workspace("/shows/a");
    auto client = connect();
    ASSERT_TRUE(client.start("s", "/shows/a").has_success());
    const keeper_common::Uuid missing = keeper_common::parse_uuid(k_uuid_a).value();
    loop.run([&] {
        // A database error that names a missing source reference is answered with 404 and the
        // reference in canonical form.
        show->request_error = WorkspaceError{WorkspaceError::Database{
            mediakeeper::db::DbError{mediakeeper::db::DbError::SourceReferenceMissing{missing}}}};
        return 0;
    });
    client.request("dup", [](ws::RequestEnvelope& e) {
        e.mutable_duplicate_media_reference()->set_source_uuid(k_uuid_a);
        e.mutable_duplicate_media_reference()->set_dest_uuid(k_uuid_b);
    });
    auto reply = client.reply("dup");
    EXPECT_EQ(reply.failure().error_code(), 404);
    EXPECT_EQ(reply.failure().error_message(), std::string("Can't find reference: ") + k_uuid_a);

    // A workspace that no longer takes messages.
    loop.run([&] {
        // From here the workspace no longer receives messages, so the add's send fails in the
        // actor layer and is answered with 500.
        show->address.mailbox()->close();
        return 0;
    });
    client.request(
        "add", [](ws::RequestEnvelope& e) { e.mutable_add_media_reference()->set_uuid(k_uuid_b); });
    auto closed = client.reply("add");
    EXPECT_EQ(closed.failure().error_code(), 500);
    EXPECT_EQ(closed.failure().error_message(), "Actors communication error: Mailbox has closed");
}

// Each round the add causes two publications. Both must arrive after the add's reply and in
// publication order, three times over.
TEST_F(ConnectionTest, NotificationsARequestCausesFollowItsReply) {
    auto show = add_workspace("/shows/a");
    show->publish_on_request = {pending(k_uuid_a), pending(k_uuid_b)};
    auto client = connect();
    ASSERT_TRUE(client.start("s", "/shows/a").has_success());
    for (int round = 0; round < 3; ++round) {
        const std::string id = "add" + std::to_string(round);
        client.request(id, [](ws::RequestEnvelope& e) {
            e.mutable_add_media_reference()->set_uuid(k_uuid_a);
        });
        EXPECT_TRUE(client.reply(id).has_success());
        EXPECT_EQ(client.notification().uuid(), k_uuid_a);
        EXPECT_EQ(client.notification().uuid(), k_uuid_b);
    }
    // Published outside any request: written at once.
    publish(show, pending(k_uuid_b));
    EXPECT_EQ(client.notification().uuid(), k_uuid_b);
}

// Two connections share one workspace. While that workspace holds client's add, client's ping
// waits behind it, but other's ping is answered, and a publication reaches other while client
// stays silent.
TEST_F(ConnectionTest, HandlesOneRequestAtATime) {
    auto show = add_workspace("/shows/a");
    auto client = connect();
    ASSERT_TRUE(client.start("s", "/shows/a").has_success());
    auto other = connect();
    ASSERT_TRUE(other.start("s", "/shows/a").has_success());
    loop.run([&] {
        show->hold = true;
        return 0;
    });
    client.request(
        "add", [](ws::RequestEnvelope& e) { e.mutable_add_media_reference()->set_uuid(k_uuid_a); });
    client.request("ping", [](ws::RequestEnvelope& e) { e.mutable_ping()->set_id(5); });
    // Waiting until the add has reached the workspace means client's connection is now inside a
    // request and holding everything after it.
    ASSERT_TRUE(testutil::wait_until([&] { return received(show).size() == 1; }));
    // Another client of the busy workspace gets its ping answered meanwhile.
    other.request("ping", [](ws::RequestEnvelope& e) { e.mutable_ping()->set_id(42); });
    EXPECT_EQ(other.reply("ping").success().ping().id(), 42);

    publish(show, pending(k_uuid_b));  // held back with the ping
    EXPECT_EQ(other.notification().uuid(), k_uuid_b);
    // 200 ms gives client's connection time to write anything it would write. nothing_arrived then
    // shows that neither the ping reply nor the notification went out.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(client.nothing_arrived());

    // try_send places one value in the channel. The held add publishes nothing and replies, and
    // the held ping reply and notification follow.
    loop.run([&] { return show->release->try_send(asio::error_code{}, true); });
    EXPECT_TRUE(client.reply("add").has_success());
    // Then the ping's reply and the held notification, in either order.
    bool ping_answered = false;
    bool notified = false;
    for (int i = 0; i < 2; ++i) {
        auto message = client.receive();
        ASSERT_TRUE(message.has_value());
        if (message->has_reply()) {
            EXPECT_EQ(message->reply().success().ping().id(), 5);
            ping_answered = true;
        } else {
            EXPECT_EQ(message->notification().reference().uuid(), k_uuid_b);
            notified = true;
        }
    }
    EXPECT_TRUE(ping_answered && notified);
}

// Forty framed pings arrive in one write and are answered in the order they were sent.
TEST_F(ConnectionTest, PacketsThatArriveTogetherAreAllAnswered) {
    add_workspace("/shows/a");
    auto client = connect();
    ASSERT_TRUE(client.start("s", "/shows/a").has_success());
    ASSERT_TRUE(client.peer->write_all(ping_burst(40)));
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(client.reply("p" + std::to_string(i)).success().ping().id(), i);
    }
}

// The add's notification must come between its reply and the replies to the pings that arrived in
// the same read.
TEST_F(ConnectionTest, ANotificationARequestCausesPrecedesThePacketsReadWithIt) {
    auto show = add_workspace("/shows/a");
    show->publish_on_request = {pending(k_uuid_a)};
    auto client = connect();
    ASSERT_TRUE(client.start("s", "/shows/a").has_success());
    // One write: the add and six pings reach the connection together.
    const std::string add = Peer::frame(request_payload("add", [](ws::RequestEnvelope& e) {
        e.mutable_add_media_reference()->set_uuid(k_uuid_a);
    }));
    ASSERT_TRUE(client.peer->write_all(add + ping_burst(6)));
    EXPECT_TRUE(client.reply("add").has_success());
    EXPECT_EQ(client.notification().uuid(), k_uuid_a);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(client.reply(fmt::format("p{}", i)).success().ping().id(), i);
    }
}

// The shutdown comes right behind the burst, so end of stream may be read together with the pings.
// All five must still be answered before the connection closes its side.
TEST_F(ConnectionTest, PacketsReadBeforeTheClientStopsSendingAreAllAnswered) {
    add_workspace("/shows/a");
    auto client = connect();
    ASSERT_TRUE(client.start("s", "/shows/a").has_success());
    ASSERT_TRUE(client.peer->write_all(ping_burst(5)));
    // The end of the stream arrives with the packets.
    ASSERT_EQ(::shutdown(client.peer_fd(), SHUT_WR), 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(client.reply(fmt::format("p{}", i)).success().ping().id(), i);
    }
    // at_eof here shows that the connection closed its socket after answering, and the next check
    // shows that it ended.
    EXPECT_TRUE(client.peer->at_eof());
    EXPECT_TRUE(testutil::wait_until([&] { return !connection_alive(client); }));
}

// Moving to a new workspace must unsubscribe from the old one. A failed move must keep the old
// subscription, and a move to the current workspace must not subscribe twice.
TEST_F(ConnectionTest, ChangeShowDirectoryMovesTheSubscription) {
    auto first = add_workspace("/shows/a");
    auto second = add_workspace("/shows/b");
    second->references = {pending(k_uuid_b)};
    // ConfigDir is answered with code 500 and a fixed message.
    factory->failures["/shows/broken"] = WorkspaceError{WorkspaceError::ConfigDir{}};
    auto client = connect();
    ASSERT_TRUE(client.start("s", "/shows/a").has_success());

    // A failed load leaves the connection where it was.
    client.request("c0", [](ws::RequestEnvelope& e) {
        e.mutable_change_show_directory()->set_path("/shows/broken");
    });
    auto failed = client.reply("c0");
    EXPECT_EQ(failed.failure().error_code(), 500);
    EXPECT_EQ(failed.failure().error_message(), "Can't get config dir. Probably a broken OS");
    // Still subscribed to the first workspace after the failed move, so its publication arrives.
    publish(first, pending(k_uuid_a));
    EXPECT_EQ(client.notification().uuid(), k_uuid_a);

    client.request("c1", [](ws::RequestEnvelope& e) {
        e.mutable_change_show_directory()->set_path("/shows/b");
    });
    auto moved = client.reply("c1");
    ASSERT_EQ(moved.success().change_show_directory().references_size(), 1);
    EXPECT_EQ(moved.success().change_show_directory().references(0).uuid(), k_uuid_b);

    // Requests go to the new workspace; only its publications arrive.
    client.request(
        "add", [](ws::RequestEnvelope& e) { e.mutable_add_media_reference()->set_uuid(k_uuid_a); });
    EXPECT_TRUE(client.reply("add").has_success());
    EXPECT_EQ(received(second).size(), 1U);
    EXPECT_TRUE(received(first).empty());
    // If the connection were still subscribed to the first workspace, k_uuid_a would be the next
    // notification, not k_uuid_b.
    publish(first, pending(k_uuid_a));
    publish(second, pending(k_uuid_b));
    EXPECT_EQ(client.notification().uuid(), k_uuid_b);

    // To the same directory again: still subscribed once.
    client.request("c2", [](ws::RequestEnvelope& e) {
        e.mutable_change_show_directory()->set_path("/shows/b");
    });
    EXPECT_TRUE(client.reply("c2").has_success());
    // A double subscription would deliver each update twice, so the second notification read would
    // be k_uuid_a again.
    publish(second, pending(k_uuid_a));
    publish(second, pending(k_uuid_b));
    EXPECT_EQ(client.notification().uuid(), k_uuid_a);
    EXPECT_EQ(client.notification().uuid(), k_uuid_b);
    EXPECT_EQ(loop.run([&] { return second->registry.live_subscribers().size(); }), 1U);
}

// Only a length header is written, with no body. The connection answers by closing, which the peer
// sees as end of stream.
TEST_F(ConnectionTest, AnOversizeLengthEndsTheConnection) {
    add_workspace("/shows/a");
    auto client = connect();
    ASSERT_TRUE(client.start("s", "/shows/a").has_success());
    client.peer->write_all(Peer::header(1'048'577));
    EXPECT_TRUE(client.peer->at_eof());
    EXPECT_TRUE(testutil::wait_until([&] { return !connection_alive(client); }));
}

// A client that leaves in the middle of a request does not cut that request short: the connection
// stays alive until the held add is released, and only then ends.
TEST_F(ConnectionTest, AConnectionEndsAfterItsClientLeavesEvenMidRequest) {
    auto show = add_workspace("/shows/a");
    auto client = connect();
    ASSERT_TRUE(client.start("s", "/shows/a").has_success());
    // live_subscribers() is 1, which shows the Start subscribed the connection to the workspace.
    EXPECT_EQ(loop.run([&] { return show->registry.live_subscribers().size(); }), 1U);

    loop.run([&] {
        show->hold = true;
        return 0;
    });
    client.request(
        "add", [](ws::RequestEnvelope& e) { e.mutable_add_media_reference()->set_uuid(k_uuid_a); });
    ASSERT_TRUE(testutil::wait_until([&] { return received(show).size() == 1; }));
    client.peer->close();
    // 100 ms gives the connection time to notice the closed peer before the check that it is still
    // alive.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(connection_alive(client)) << "the request in progress is finished first";
    loop.run([&] { return show->release->try_send(asio::error_code{}, true); });
    EXPECT_TRUE(testutil::wait_until([&] { return !connection_alive(client); }));
    // The workspace forgets the connection at its next publication.
    publish(show, pending(k_uuid_a));
    EXPECT_EQ(loop.run([&] { return show->registry.size(); }), 0U);
}

// Here the connection ends because writing the add's reply to a closed peer fails. No publication
// occurs, yet its registry entry must still go.
TEST_F(ConnectionTest, AClientThatLeavesWithRepliesOwedEndsTheConnection) {
    auto show = add_workspace("/shows/a");
    auto client = connect();
    ASSERT_TRUE(client.start("s", "/shows/a").has_success());
    // A request held in the workspace, then eight pings behind it, and the
    // client leaves without reading: every reply is owed to a client that has
    // gone.
    loop.run([&] {
        show->hold = true;
        return 0;
    });
    client.request(
        "add", [](ws::RequestEnvelope& e) { e.mutable_add_media_reference()->set_uuid(k_uuid_a); });
    ASSERT_TRUE(testutil::wait_until([&] { return received(show).size() == 1; }));
    ASSERT_TRUE(client.peer->write_all(ping_burst(8)));
    client.peer->close();
    loop.run([&] { return show->release->try_send(asio::error_code{}, true); });
    // The reply's write fails: the connection ends and leaves its workspace,
    // though the workspace publishes nothing.
    EXPECT_TRUE(testutil::wait_until([&] { return !connection_alive(client); }));
    // wait_until runs on the test thread, so each look at the registry goes through loop.run.
    EXPECT_TRUE(
        testutil::wait_until([&] { return loop.run([&] { return show->registry.size(); }) == 0; }));
    // Only the held add reached the workspace. None of the eight pings added a workspace request.
    EXPECT_EQ(received(show).size(), 1U);
}

// Each case uses workspaces named after it, so the map entries and registries of one case do not
// affect the other.
TEST_F(ConnectionTest, AnEndedConnectionLeavesItsWorkspaceWithoutAPublication) {
    // Shows that publish nothing: the connection's entry must go when it ends,
    // from the workspace it selected last.
    struct Case {
        const char* name;
        bool moves;
    };
    const Case cases[] = {{"after Start", false}, {"after a move to another show", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = add_workspace(std::string("/shows/first-") + c.name);
        auto second = add_workspace(std::string("/shows/second-") + c.name);
        auto client = connect();
        ASSERT_TRUE(client.start("s", std::string("/shows/first-") + c.name).has_success());
        auto selected = first;
        if (c.moves) {
            client.request("c", [&](ws::RequestEnvelope& e) {
                e.mutable_change_show_directory()->set_path(std::string("/shows/second-") + c.name);
            });
            ASSERT_TRUE(client.reply("c").has_success());
            selected = second;
        }
        // The connection holds one entry, in the registry of the workspace it selected last.
        EXPECT_EQ(loop.run([&] { return selected->registry.size(); }), 1U);
        client.peer->close();
        EXPECT_TRUE(testutil::wait_until([&] { return !connection_alive(client); }));
        // The sum must reach zero. This holds in the move case too, where the first workspace's
        // entry has to be gone as well.
        EXPECT_TRUE(testutil::wait_until([&] {
            return loop.run([&] { return first->registry.size() + second->registry.size(); }) == 0;
        }));
    }
}

}  // namespace
