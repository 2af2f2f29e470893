#include "mediakeeper/connection/v1/connection.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <utility>
#include <variant>

#include "common/actor/actor.hpp"
#include "common/logging.hpp"
#include "common/messages/codec.hpp"
#include "common/packet.hpp"
#include "mediakeeper/workspace/factory.hpp"

namespace mediakeeper::connection::v1 {

namespace {

namespace actor = keeper_common::actor;
namespace ws = keeper::workspace;
using keeper_common::Bytes;
using keeper_common::IoError;
using keeper_common::kv;
using keeper_common::platform::SocketReadHalf;

constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

const keeper_common::Logger& log() {
    static const keeper_common::Logger logger("mediakeeper::connection::v1::connection");
    return logger;
}

// ---- the packet stream ---------------------------------------------------

// Packets read from the socket together, handed over in one message. The
// connection handles the first and sends the rest back to itself behind what
// its mailbox holds, so that notifications published meanwhile go first.
struct ReceivedPackets {
    std::deque<Bytes> payloads;
};

// A reference state the workspace published for the client, and what it
// counts against the client's backlog while it waits in the mailbox.
struct WaitingUpdate {
    ws::ReferenceUpdate update;
    std::size_t counted = 0;
};

// The packet stream has ended; no more packets will come.
struct PacketStreamEnded {};

using ConnectionMessage = std::variant<ReceivedPackets, WaitingUpdate, PacketStreamEnded>;
using ConnectionMailbox = actor::Mailbox<ConnectionMessage>;

// The connection's mailbox takes every message told to it at once, without a
// count limit: its states are bounded by the client's backlog and its packets
// by the read gate. A full mailbox would make each further state wait in a
// sender of its own, which costs far more than the state and which the
// backlog could not see.
constexpr std::size_t k_mailbox_capacity = std::numeric_limits<std::size_t>::max();

// The connection's recipient of reference states. While a request is in
// progress its states wait in the mailbox, so each counts against the same
// bound as what waits in the writer: its memory, and its place in the mailbox.
// A state the bound refuses is dropped, and the writer has closed the
// connection. Workspaces publish on the main loop, where the writer runs.
ReferenceUpdateRecipient update_recipient(const std::shared_ptr<ConnectionMailbox>& mailbox,
                                          BacklogAccount backlog) {
    auto tell = [backlog = std::move(backlog)](const std::shared_ptr<void>& target,
                                               ws::ReferenceUpdate update) {
        const std::size_t counted = update.SpaceUsedLong() + sizeof(ConnectionMessage);
        if (!backlog.add(counted)) return false;
        auto& to = *static_cast<ConnectionMailbox*>(target.get());
        if (to.tell(WaitingUpdate{std::move(update), counted})) return true;
        backlog.remove(counted);
        return false;
    };
    return ReferenceUpdateRecipient(std::weak_ptr<void>(mailbox), std::move(tell));
}

// Opened by the connection each time it has handled the packets it was handed;
// the stream reads on only then. Closed when the connection ends.
using ReadGate = asio::experimental::channel<void(asio::error_code, bool)>;

// Ends the packet stream from outside, when the connection's writer has given
// up on a client that does not read: the read or the wait in progress is
// cancelled and the stream ends as after a read error.
struct StreamStop {
    asio::cancellation_signal signal;
    bool running = true;

    void stop() {
        if (running) signal.emit(asio::cancellation_type::terminal);
    }
};

// Frames packets from the read half. Bytes are read as they arrive and kept,
// so that packets already complete can be taken without waiting for more.
class PacketReader {
  public:
    explicit PacketReader(SocketReadHalf half) : half_(std::move(half)) {}

    // Up to `k_read_ahead` payloads: waits for the first, then takes those whose
    // bytes have already arrived. An error ends the stream after the payloads
    // read before it.
    asio::awaitable<std::pair<std::deque<Bytes>, std::optional<IoError>>> next_batch() {
        std::deque<Bytes> batch;
        while (batch.size() < k_read_ahead) {
            if (auto next = take_buffered()) {
                if (!*next)
                    co_return std::pair{std::move(batch), std::optional<IoError>(next->error())};
                batch.push_back(std::move(**next));
                continue;
            }
            if (!batch.empty() && half_.available() == 0) break;
            if (auto filled = co_await fill(); !filled) {
                co_return std::pair{std::move(batch), std::optional<IoError>(filled.error())};
            }
        }
        co_return std::pair{std::move(batch), std::optional<IoError>()};
    }

  private:
    static constexpr std::size_t k_chunk = 64 * 1024;

    // The next complete packet in the buffer, the error of a length above the
    // limit, or nothing when more bytes are needed.
    std::optional<std::expected<Bytes, IoError>> take_buffered() {
        const std::size_t held = buffer_.size() - start_;
        if (held < 8) return std::nullopt;
        std::array<std::uint8_t, 8> header{};
        std::memcpy(header.data(), buffer_.data() + start_, header.size());
        const std::uint64_t length = keeper_common::decode_packet_header(header);
        if (length > keeper_common::MAX_PACKET_SIZE) {
            return std::unexpected(keeper_common::oversize_packet_error(length));
        }
        if (held - 8 < length) return std::nullopt;
        const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + 8);
        Bytes payload(first, first + static_cast<std::ptrdiff_t>(length));
        start_ += 8 + static_cast<std::size_t>(length);
        return payload;
    }

    // Reads what has arrived, waiting for at least one byte. The end of the
    // stream is an error like any other: the client closed the connection.
    asio::awaitable<std::expected<void, IoError>> fill() {
        if (co_await keeper_common::actor::cancellation_requested())
            co_return std::unexpected(IoError::from(asio::error::operation_aborted));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
        const std::size_t held = buffer_.size();
        buffer_.resize(held + std::max(k_chunk, half_.available()));
        auto [ec, n] = co_await half_.async_read_some(
            asio::buffer(buffer_.data() + held, buffer_.size() - held), no_throw);
        buffer_.resize(held + n);
        if (n > 0) co_return std::expected<void, IoError>{};
        if (!ec || ec == asio::error::eof) co_return std::unexpected(IoError::unexpected_eof());
        co_return std::unexpected(IoError::from(ec));
    }

    SocketReadHalf half_;
    Bytes buffer_;
    std::size_t start_ = 0;
};

// Reads packets and hands them to the connection, then waits until it has
// handled them before reading on. Ends at the first read error, or when told
// to stop through `stop`.
asio::awaitable<void> packet_stream(PacketReader reader, std::shared_ptr<ConnectionMailbox> mailbox,
                                    std::shared_ptr<ReadGate> gate,
                                    std::shared_ptr<StreamStop> stop) {
    // A stop is seen as a read error, not thrown.
    co_await asio::this_coro::throw_if_cancelled(false);
    log().debug("Started handling connection v1");
    while (true) {
        auto [payloads, error] = co_await reader.next_batch();
        const bool handed_over = !payloads.empty();
        for (const auto& payload : payloads)
            log().trace("Connection v1 received bytes", kv("byte_count", payload.size()));
        if (handed_over) mailbox->tell(ReceivedPackets{std::move(payloads)});
        if (error) {
            log().info("Connection closed due to error.", kv("err", error->display()));
            break;
        }
        if (handed_over) {
            if (co_await keeper_common::actor::cancellation_requested()) break;
            auto [closed, opened] = co_await gate->async_receive(no_throw);
            if (closed || !opened) break;
        }
    }
    stop->running = false;
    log().debug("Finished handling connection v1");
    mailbox->tell(PacketStreamEnded{});
}

// ---- the connection actor ------------------------------------------------

class ConnectionActor {
  public:
    ConnectionActor(WriterRecipient writer, ReferenceUpdateRecipient self)
        : writer_(std::move(writer)), backlog_(writer_.backlog()), self_(std::move(self)) {}

    // One packet, handled to its end, the write of its reply included.
    asio::awaitable<void> handle_packet(Bytes payload) {
        auto packet = decode_packet(payload);
        if (!workspace_) {
            auto selected = co_await initialize_connection(std::move(packet), writer_, self_);
            if (!selected) {
                log().error("Error processing request.", kv("err", selected.error().display()));
            } else if (*selected) {
                workspace_ = std::move(**selected);
            } else {
                log().info("Connecttion initialization attempt failed, error sent to client");
            }
            co_return;
        }
        auto processed = co_await process_request(std::move(packet), *workspace_, self_);
        if (!processed) {
            log().error("Error processing request.", kv("err", processed.error().display()));
            co_return;
        }
        // A request that arrives after the reply already goes to the new workspace.
        if (processed->workspace) workspace_ = std::move(*processed->workspace);
        auto sent = co_await send_response(std::move(processed->message), writer_);
        if (!sent) log().error("Error processing request.", kv("err", sent.error().display()));
    }

    // Ends the subscription to the selected workspace, once the connection
    // has stopped: the workspace forgets it now, whether or not it ever
    // publishes again.
    void leave_workspace() {
        if (workspace_) workspace::drop_subscription(*workspace_, self_);
    }

    // Wraps the update as a notification and hands it to the writer, where it
    // counts against the bound in place of the waiting update.
    void handle_update(WaitingUpdate waiting) {
        backlog_.remove(waiting.counted);
        ws::ServerMessage message;
        *message.mutable_notification()->mutable_reference() = std::move(waiting.update);
        send_notification(keeper_common::messages::encode_server_message(message), writer_);
    }

  private:
    std::optional<workspace::WorkspaceAddress> workspace_;
    WriterRecipient writer_;
    BacklogAccount backlog_;
    ReferenceUpdateRecipient self_;
};

asio::awaitable<void> run_connection(std::shared_ptr<ConnectionMailbox> mailbox,
                                     PacketReader reader, ConnectionActor state,
                                     std::shared_ptr<StreamStop> stop, std::uint64_t number) {
    auto executor = co_await asio::this_coro::executor;
    // Start once the caller has finished handing the connection over.
    co_await asio::post(executor, asio::use_awaitable);
    log().info("Started serving connection", kv("connection", number));

    auto gate = std::make_shared<ReadGate>(executor, 1);
    asio::co_spawn(executor, packet_stream(std::move(reader), mailbox, gate, stop),
                   asio::bind_cancellation_slot(stop->signal.slot(), asio::detached));

    // Packets of the current read are still to be handled; the stream reads
    // on only once they are.
    bool reading_held = false;
    bool stream_ended = false;
    while (auto message = co_await mailbox->receive()) {
        if (auto* packets = std::get_if<ReceivedPackets>(&*message)) {
            auto payload = std::move(packets->payloads.front());
            packets->payloads.pop_front();
            co_await state.handle_packet(std::move(payload));
            reading_held = !packets->payloads.empty();
            if (reading_held) {
                // The rest goes behind the notifications that wait now, the
                // ones this request published included: those are handled first.
                mailbox->tell(std::move(*packets));
                continue;
            }
            if (stream_ended) break;
            gate->try_send(asio::error_code{}, true);
        } else if (auto* update = std::get_if<WaitingUpdate>(&*message)) {
            state.handle_update(std::move(*update));
        } else {
            // The packet stream has ended: stop once its last packets are handled.
            stream_ended = true;
            if (!reading_held) break;
        }
    }
    gate->close();
    mailbox->close();
    state.leave_workspace();
    log().info("Stopped serving connection", kv("connection", number));
}

}  // namespace

ReferenceUpdateRecipient Connection::create(SocketReadHalf reader,
                                            keeper_common::platform::SocketWriteHalf writer) {
    // Connections are numbered from 1 in the order they start, so that log
    // lines can name them.
    static std::atomic<std::uint64_t> last_number{0};
    const std::uint64_t number = ++last_number;
    auto executor = reader.get_executor();
    auto mailbox = std::make_shared<ConnectionMailbox>(executor, k_mailbox_capacity);
    auto stop = std::make_shared<StreamStop>();
    // A client that does not read what is written to it, or one that has gone
    // (a write failed): the writer has given up its side; the connection stops
    // reading too and drops the states and packets that wait in its mailbox,
    // so that it ends and leaves its workspace once its request in progress,
    // if any, is over.
    auto on_close = [number, stop, closing = std::weak_ptr(mailbox)](const WriterClosed& why) {
        if (const auto* backlog = std::get_if<WriteBacklog>(&why)) {
            log().warn("Closing connection: too much is waiting to be written to its client.",
                       kv("connection", number), kv("waiting_bytes", backlog->bytes),
                       kv("waiting_packets", backlog->packets), kv("limit", backlog->limit));
        } else {
            log().info("Closing connection: a write to its client failed.",
                       kv("connection", number),
                       kv("err", std::get<keeper_common::IoError>(why).display()));
        }
        stop->stop();
        if (auto waiting = closing.lock()) waiting->close();
    };
    auto writer_recipient = Writer::start(std::move(writer), std::move(on_close));
    auto self = update_recipient(mailbox, writer_recipient.backlog());
    ConnectionActor state(std::move(writer_recipient), self);
    asio::co_spawn(executor,
                   run_connection(std::move(mailbox), PacketReader(std::move(reader)),
                                  std::move(state), std::move(stop), number),
                   asio::detached);
    return self;
}

asio::awaitable<std::expected<void, ConnectionError>> send_response(ws::ServerMessage message,
                                                                    WriterRecipient writer) {
    auto bytes = keeper_common::messages::encode_server_message(message);
    auto written = co_await writer.write(std::move(bytes));
    if (!written)
        co_return std::unexpected(ConnectionError{ConnectionError::Actor{written.error()}});
    if (!*written)
        co_return std::unexpected(
            ConnectionError{ConnectionError::Io{std::move(written->error())}});
    co_return std::expected<void, ConnectionError>{};
}

void send_notification(Bytes bytes, const WriterRecipient& writer) {
    writer.queue(std::move(bytes), [](WriteResult written) {
        if (written) return;
        const ConnectionError error{ConnectionError::Io{std::move(written.error())}};
        log().error("Error sending notification.", kv("err", error.display()));
    });
}

asio::awaitable<std::expected<std::optional<workspace::WorkspaceAddress>, ConnectionError>>
initialize_connection(DecodedPacket packet, WriterRecipient writer, ReferenceUpdateRecipient self) {
    if (!packet) co_return std::unexpected(std::move(packet.error()));
    const auto& envelope = packet->envelope;

    std::optional<HandlerError> failure;
    std::optional<workspace::WorkspaceAddress> selected;
    ws::Reply reply;
    if (envelope.request_case() == ws::RequestEnvelope::REQUEST_NOT_SET) {
        failure = HandlerError{HandlerError::RequestEmpty{}};
    } else if (envelope.request_case() != ws::RequestEnvelope::kStart) {
        failure =
            HandlerError{HandlerError::InvalidRequest{"First request must be SelectShowDirectory"}};
    } else {
        // The product information is not used.
        auto factory = workspace::workspace_factory_service();
        std::filesystem::path show_directory(envelope.start().show_directory());
        auto loaded = co_await workspace::load_workspace(factory, std::move(show_directory));
        if (!loaded) {
            failure = HandlerError{HandlerError::Workspace{std::move(loaded.error())}};
        } else if (auto subscribed = co_await workspace::subscribe(*loaded, self); !subscribed) {
            failure = HandlerError{HandlerError::Actor{subscribed.error()}};
        } else if (auto references = co_await workspace::fetch_references(*loaded); !references) {
            // The subscription stays in place.
            failure = HandlerError{HandlerError::Workspace{std::move(references.error())}};
        } else {
            auto* list = reply.mutable_start()->mutable_references();
            for (auto& update : *references) *list->Add() = std::move(update);
            selected = std::move(*loaded);
        }
    }

    auto message =
        failure ? error_reply(packet->id, *failure) : success_reply(packet->id, std::move(reply));
    if (auto sent = co_await send_response(std::move(message), std::move(writer)); !sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    co_return selected;
}

}  // namespace mediakeeper::connection::v1

namespace mediakeeper {

void start_connection_v1(keeper_common::platform::SocketReadHalf reader,
                         keeper_common::platform::SocketWriteHalf writer) {
    // The recipient is dropped: the connection keeps itself alive while its
    // client is connected.
    (void)connection::v1::Connection::create(std::move(reader), std::move(writer));
}

}  // namespace mediakeeper
