#include "mediakeeper/writer.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <optional>
#include <utility>

#include "common/actor/oneshot.hpp"
#include "common/packet.hpp"

namespace mediakeeper {

namespace actor = keeper_common::actor;
using keeper_common::platform::SocketWriteHalf;

namespace {

constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

// What a waiting packet counts against the backlog limit: its bytes and its
// place in the queue.
std::size_t counted_size(const WritePacket& packet) {
    return packet.bytes.size() + sizeof(WritePacket);
}

}  // namespace

// The packets waiting for one writer, shared by its loop and its recipients.
// Used on the writer's executor only.
class WriterQueue {
  public:
    WriterQueue(asio::any_io_executor executor, CloseHandler on_close, std::size_t limit)
        : wake_(std::move(executor)), on_close_(std::move(on_close)), limit_(limit) {}

    // Queues `packet` behind the others, or closes the connection when too
    // much would wait.
    void push(WritePacket packet) {
        const std::size_t size = counted_size(packet);
        if (!admit(size)) return;
        waiting_bytes_ += size;
        waiting_.push_back(std::move(packet));
        wake_.cancel();
    }

    // Counts `size` bytes that wait for the client before they reach this
    // queue; false when the connection is closed, now or before.
    bool add_upstream(std::size_t size) {
        if (!admit(size)) return false;
        upstream_bytes_ += size;
        ++upstream_items_;
        return true;
    }

    // Stops counting `size` bytes that `add_upstream` counted.
    void remove_upstream(std::size_t size) {
        // A close forgot every count.
        if (closed_) return;
        upstream_bytes_ -= size;
        --upstream_items_;
    }

    // No recipient is left: what waits is still written, then the loop ends.
    void senders_gone() {
        senders_gone_ = true;
        wake_.cancel();
    }

    // The next packet to write, waiting for one; nothing once the loop is to end.
    asio::awaitable<std::optional<WritePacket>> next() {
        while (!closed_) {
            if (!waiting_.empty()) {
                WritePacket packet = std::move(waiting_.front());
                waiting_.pop_front();
                waiting_bytes_ -= counted_size(packet);
                co_return packet;
            }
            if (senders_gone_) break;
            wake_.expires_at(asio::steady_timer::time_point::max());
            (void)co_await wake_.async_wait(no_throw);
        }
        co_return std::nullopt;
    }

    // A write failed: the client has gone, and nothing more is written.
    void write_failed(const keeper_common::IoError& error) {
        if (!closed_) close(error);
    }

    [[nodiscard]] bool closed() const { return closed_; }
    [[nodiscard]] asio::cancellation_slot stop_slot() { return stop_.slot(); }

  private:
    // Whether `size` more bytes may wait. Whatever waits alone is taken; else
    // what waits here and what waits upstream must stay within the limit, or
    // the connection is closed.
    bool admit(std::size_t size) {
        if (closed_) return false;
        const std::size_t items = waiting_.size() + upstream_items_;
        const std::size_t bytes = waiting_bytes_ + upstream_bytes_ + size;
        if (items == 0 || bytes <= limit_) return true;
        close(WriteBacklog{bytes, items + 1, limit_});
        return false;
    }

    // Drops what waits (a `write` that waits on it then fails), abandons the
    // write in progress and tells the owner why.
    void close(const WriterClosed& reason) {
        closed_ = true;
        waiting_.clear();
        waiting_bytes_ = 0;
        upstream_bytes_ = 0;
        upstream_items_ = 0;
        stop_.emit(asio::cancellation_type::terminal);
        wake_.cancel();
        if (on_close_) on_close_(reason);
    }

    std::deque<WritePacket> waiting_;
    std::size_t waiting_bytes_ = 0;
    // What waits for the client elsewhere, still on its way to this queue.
    std::size_t upstream_bytes_ = 0;
    std::size_t upstream_items_ = 0;
    bool senders_gone_ = false;
    bool closed_ = false;
    // Waited on while nothing waits to be written; cancelled to wake the loop.
    asio::steady_timer wake_;
    // Bound to the loop: cancels the write in progress when the queue closes.
    asio::cancellation_signal stop_;
    CloseHandler on_close_;
    std::size_t limit_;
};

// Tells the queue when the last recipient goes.
struct WriterRecipient::Link {
    std::shared_ptr<WriterQueue> queue;
    explicit Link(std::shared_ptr<WriterQueue> q) : queue(std::move(q)) {}
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() { queue->senders_gone(); }
};

namespace {

// The writer's loop: one packet at a time, in the order they were queued. A
// failed write is told its error and closes the queue: the socket is not
// written again. Ends when the queue closes, or when no recipient is left and
// nothing waits; the half is dropped with the loop.
asio::awaitable<void> run_writer(std::shared_ptr<WriterQueue> queue, SocketWriteHalf half) {
    // A closing queue cancels the write in progress; the loop then ends by itself.
    co_await asio::this_coro::throw_if_cancelled(false);
    while (auto packet = co_await queue->next()) {
        auto result = co_await keeper_common::write_packet(half, std::move(packet->bytes));
        if (queue->closed()) break;
        if (result) {
            packet->done(std::move(result));
            continue;
        }
        const keeper_common::IoError error = result.error();
        packet->done(std::move(result));
        queue->write_failed(error);
        break;
    }
}

}  // namespace

asio::awaitable<WriteOutcome> WriterRecipient::write(keeper_common::Bytes bytes) const {
    if (!link_) co_return std::unexpected(actor::MailboxError::Closed);
    auto [reply, answer] = actor::oneshot<WriteResult>(co_await asio::this_coro::executor);
    queue(std::move(bytes), [reply = std::move(reply)](WriteResult result) mutable {
        reply.send(std::move(result));
    });
    co_return co_await answer.receive();
}

void WriterRecipient::queue(keeper_common::Bytes bytes, WriteDone done) const {
    if (link_) link_->queue->push(WritePacket{std::move(bytes), std::move(done)});
}

BacklogAccount WriterRecipient::backlog() const {
    return link_ ? BacklogAccount(link_->queue) : BacklogAccount();
}

bool BacklogAccount::add(std::size_t bytes) const {
    auto queue = queue_.lock();
    return queue && queue->add_upstream(bytes);
}

void BacklogAccount::remove(std::size_t bytes) const {
    if (auto queue = queue_.lock()) queue->remove_upstream(bytes);
}

WriterRecipient Writer::start(SocketWriteHalf half, CloseHandler on_close,
                              std::size_t backlog_limit) {
    auto executor = half.get_executor();
    auto queue = std::make_shared<WriterQueue>(executor, std::move(on_close), backlog_limit);
    auto slot = queue->stop_slot();
    asio::co_spawn(executor, run_writer(queue, std::move(half)),
                   asio::bind_cancellation_slot(slot, asio::detached));
    return WriterRecipient(std::make_shared<WriterRecipient::Link>(std::move(queue)));
}

}  // namespace mediakeeper
