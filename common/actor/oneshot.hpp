#pragma once

// A one-shot channel: one value sent once from any thread, awaited on the
// receiver's executor. A sender dropped unsent closes the channel.

#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include "common/actor/mailbox_error.hpp"

namespace keeper_common::actor {

/// The payload of a signal that carries no value.
using Unit = std::monostate;

namespace detail {
template <class T>
using OneshotChannel = asio::experimental::concurrent_channel<void(asio::error_code, std::optional<T>)>;
}

/// The sending end. Thread-safe; move-only.
template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotChannel<T>> channel) : channel_(std::move(channel)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            close();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    ~OneshotSender() { close(); }

    /// Sends the value; false when the receiver is gone or a value was sent.
    bool send(T value) {
        if (!channel_) return false;
        const bool sent = channel_->try_send(asio::error_code{}, std::optional<T>(std::move(value)));
        channel_.reset();
        return sent;
    }

    /// True once the receiver is gone (or this end was used).
    [[nodiscard]] bool is_closed() const { return !channel_ || !channel_->is_open(); }

private:
    void close() {
        if (channel_) {
            channel_->close();
            channel_.reset();
        }
    }
    std::shared_ptr<detail::OneshotChannel<T>> channel_;
};

/// The receiving end; `receive` fails with `MailboxError::Closed` when the
/// sender was dropped unsent.
template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotChannel<T>> channel) : channel_(std::move(channel)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
    ~OneshotReceiver() {
        if (channel_) channel_->close();
    }

    /// Waits for the value.
    asio::awaitable<std::expected<T, MailboxError>> receive() {
        auto channel = channel_;
        auto [ec, value] = co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec || !value) co_return std::unexpected(MailboxError::Closed);
        co_return std::move(*value);
    }

private:
    std::shared_ptr<detail::OneshotChannel<T>> channel_;
};

/// A new one-shot channel whose receiver completes on `executor`.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot(const asio::any_io_executor& executor) {
    auto channel = std::make_shared<detail::OneshotChannel<T>>(executor, 1);
    return {OneshotSender<T>(channel), OneshotReceiver<T>(channel)};
}

}  // namespace keeper_common::actor
