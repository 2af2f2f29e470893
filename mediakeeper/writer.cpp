#include "mediakeeper/writer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <utility>

#include "common/packet.hpp"

namespace mediakeeper {

namespace actor = keeper_common::actor;
using keeper_common::platform::SocketWriteHalf;

// Holds the writer's address; the last recipient to go closes the mailbox,
// which ends the writer. Nothing can be queued then: every sender holds a
// recipient until its reply has arrived.
struct WriterRecipient::Link {
    actor::Address<WritePacket> address;
    explicit Link(actor::Address<WritePacket> a) : address(std::move(a)) {}
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() {
        if (address) address.mailbox()->close();
    }
};

namespace {

// The writer's loop: one `WritePacket` at a time, in mailbox order. A failed
// write is answered with its error and the next packet is tried on the same
// half.
asio::awaitable<void> run_writer(std::shared_ptr<actor::Mailbox<WritePacket>> mailbox,
                                 SocketWriteHalf half) {
    while (auto message = co_await mailbox->receive()) {
        message->reply.send(co_await keeper_common::write_packet(half, std::move(message->bytes)));
    }
    // The mailbox closed: the half is dropped with the loop.
}

}  // namespace

asio::awaitable<WriteOutcome> WriterRecipient::write(keeper_common::Bytes bytes) const {
    if (!link_) co_return std::unexpected(actor::MailboxError::Closed);
    // Keep the writer alive until the reply has arrived.
    auto link = link_;
    co_return co_await link->address.ask<std::expected<void, keeper_common::IoError>>(
        [&bytes](actor::Reply<std::expected<void, keeper_common::IoError>> reply) {
            return WritePacket{std::move(bytes), std::move(reply)};
        });
}

WriterRecipient Writer::start(SocketWriteHalf half) {
    auto executor = half.get_executor();
    auto address = actor::make_address<WritePacket>(executor);
    asio::co_spawn(executor, run_writer(address.mailbox(), std::move(half)), asio::detached);
    return WriterRecipient(std::make_shared<WriterRecipient::Link>(std::move(address)));
}

}  // namespace mediakeeper
