#pragma once

#include <string>

namespace keeper_common::actor {

/// The failure to deliver a message to an actor or to get its reply.
enum class MailboxError { Closed, Timeout };

/// "Mailbox has closed" or "Message delivery timed out".
[[nodiscard]] inline std::string display(MailboxError error) {
    return error == MailboxError::Closed ? "Mailbox has closed" : "Message delivery timed out";
}

/// "MailboxError(Mailbox has closed)".
[[nodiscard]] inline std::string debug(MailboxError error) { return "MailboxError(" + display(error) + ")"; }

}  // namespace keeper_common::actor
