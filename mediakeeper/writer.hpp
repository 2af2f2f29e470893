#pragma once

// The `Writer` of one connection: the actor that owns the write half of the
// socket and writes one packet at a time, in the order in which its
// `WritePacket` messages arrive. Replies and notifications of a connection all
// go through it, so their packets never interleave.

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "common/actor/actor.hpp"
#include "common/bytes.hpp"
#include "common/io_error.hpp"
#include "common/platform/local_socket.hpp"

namespace mediakeeper {

/// The encoded bytes of one server message; the reply is the write's result.
struct WritePacket {
    keeper_common::Bytes bytes;
    keeper_common::actor::Reply<std::expected<void, keeper_common::IoError>> reply;
};

/// The outcome of handing bytes to a writer: the mailbox error when the writer
/// cannot be reached, else the write's own result.
using WriteOutcome =
    std::expected<std::expected<void, keeper_common::IoError>, keeper_common::actor::MailboxError>;

/// A strong recipient of `WritePacket` for one writer. Copies share the writer;
/// once the last copy is gone the writer stops and drops the write half, which
/// ends the sending side of the connection. Used on the main loop only.
class WriterRecipient {
  public:
    WriterRecipient() = default;

    /// Sends `WritePacket` with `bytes` (waiting for room in the mailbox) and
    /// waits until the writer has written them.
    [[nodiscard]] asio::awaitable<WriteOutcome> write(keeper_common::Bytes bytes) const;

  private:
    friend class Writer;
    struct Link;
    explicit WriterRecipient(std::shared_ptr<Link> link) : link_(std::move(link)) {}
    std::shared_ptr<Link> link_;
};

class Writer {
  public:
    /// Starts a writer on `half`'s executor and returns its first recipient.
    [[nodiscard]] static WriterRecipient start(keeper_common::platform::SocketWriteHalf half);
};

}  // namespace mediakeeper
