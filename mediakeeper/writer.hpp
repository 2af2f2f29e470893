#pragma once

// The `Writer` of one connection: the actor that owns the write half of the
// socket and writes one packet at a time, in the order in which they were
// handed to it. Replies and notifications of a connection all go through it,
// so their packets never interleave. What waits to be written is bounded in
// bytes: a client that does not read what is written to it gets its connection
// closed instead of making the service keep every packet meant for it. A write
// that fails closes the connection too: the client has gone, and a socket
// whose write failed is not written again (a later write could wait for ever
// for the socket to become writable).

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <variant>

#include "common/actor/mailbox_error.hpp"
#include "common/bytes.hpp"
#include "common/io_error.hpp"
#include "common/platform/local_socket.hpp"

namespace mediakeeper {

/// The result of writing one packet to the socket.
using WriteResult = std::expected<void, keeper_common::IoError>;

/// The outcome of handing bytes to a writer and waiting: "Mailbox has closed"
/// when the writer did not write them (it has stopped, or dropped them when it
/// closed its connection), else the write's own result.
using WriteOutcome = std::expected<WriteResult, keeper_common::actor::MailboxError>;

/// Told the result once the packet's write has ended. A packet that is never
/// written (its connection was closed because too much was waiting, or a write
/// before it failed) is dropped with its `WriteDone` untold.
using WriteDone = std::move_only_function<void(WriteResult)>;

/// One packet handed to a writer: the encoded bytes of one server message and
/// who is told how its write ended.
struct WritePacket {
    keeper_common::Bytes bytes;
    WriteDone done;
};

/// How many bytes may wait behind the packet being written before the writer
/// closes its connection; each waiting packet counts its bytes and its place
/// in the queue, and so does what its `BacklogAccount` counts.
inline constexpr std::size_t k_write_backlog_limit = 16 * 1024 * 1024;

/// What waited when a writer closed its connection, the refused packet included.
struct WriteBacklog {
    std::size_t bytes = 0;
    std::size_t packets = 0;
    std::size_t limit = 0;
};

/// Why a writer closed its connection: what waited when too much waited to be
/// written, or the error of the write that failed.
using WriterClosed = std::variant<WriteBacklog, keeper_common::IoError>;

/// Called once, on the writer's executor, when a writer closes its connection.
using CloseHandler = std::move_only_function<void(const WriterClosed&)>;

class WriterQueue;

/// Counts, against a writer's backlog limit, what waits for its client before
/// it reaches the writer: a notification still in its connection's mailbox
/// while a request is in progress. Does not keep the writer alive. Used on the
/// writer's executor only.
class BacklogAccount {
  public:
    BacklogAccount() = default;

    /// Counts `bytes` more as waiting. False when the writer has closed its
    /// connection: before, or now because these bytes would bring what waits
    /// above the limit (the same rule as for a packet handed to the writer).
    /// What is refused is to be dropped.
    [[nodiscard]] bool add(std::size_t bytes) const;

    /// Stops counting `bytes` that `add` counted: they have reached the writer
    /// or were dropped.
    void remove(std::size_t bytes) const;

  private:
    friend class WriterRecipient;
    explicit BacklogAccount(std::weak_ptr<WriterQueue> queue) : queue_(std::move(queue)) {}
    std::weak_ptr<WriterQueue> queue_;
};

/// A strong recipient of `WritePacket` for one writer. Copies share the writer;
/// once the last copy is gone the writer writes what it still holds, then stops
/// and drops the write half, which ends the sending side of the connection.
/// Used on the main loop only.
class WriterRecipient {
  public:
    WriterRecipient() = default;

    /// Hands `bytes` to the writer behind everything handed to it before and
    /// waits until they are written; "Mailbox has closed" when they never are.
    [[nodiscard]] asio::awaitable<WriteOutcome> write(keeper_common::Bytes bytes) const;

    /// Hands `bytes` to the writer behind everything handed to it before,
    /// without waiting; `done` is told the write's result. Once the writer has
    /// closed its connection the packet is dropped at once, `done` untold.
    void queue(keeper_common::Bytes bytes, WriteDone done) const;

    /// The account of what waits for this writer's client elsewhere; it counts
    /// against the same limit as the packets handed to the writer.
    [[nodiscard]] BacklogAccount backlog() const;

  private:
    friend class Writer;
    struct Link;
    explicit WriterRecipient(std::shared_ptr<Link> link) : link_(std::move(link)) {}
    std::shared_ptr<Link> link_;
};

class Writer {
  public:
    /// Starts a writer on `half`'s executor and returns its first recipient.
    /// The writer closes its connection when a packet handed to it, or bytes
    /// its `BacklogAccount` counts, would bring what waits behind the write in
    /// progress above `backlog_limit` bytes (what waits alone is always
    /// taken), and when a write fails (that packet's `WriteDone` is told the
    /// error first). Closing, it drops every packet that waits, abandons the
    /// write in progress, drops the half and calls `on_close`; it writes
    /// nothing more, and its account refuses whatever it is given.
    [[nodiscard]] static WriterRecipient start(keeper_common::platform::SocketWriteHalf half,
                                               CloseHandler on_close = {},
                                               std::size_t backlog_limit = k_write_backlog_limit);
};

}  // namespace mediakeeper
