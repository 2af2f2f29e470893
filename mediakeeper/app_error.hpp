#pragma once

#include <string>
#include <variant>

#include "common/actor/mailbox_error.hpp"
#include "common/io_error.hpp"
#include "common/logging.hpp"

namespace mediakeeper {

/// The error of turning the pipe name into a local-socket name.
struct PipeError {
    keeper_common::IoError error;  // IOError
    /// "IOError(...)".
    [[nodiscard]] std::string debug() const { return "IOError(" + error.debug() + ")"; }
};

/// The error of the service's main body. Rendered structurally on standard
/// error as the variant name with the wrapped cause in parentheses.
struct AppError {
    struct Mailbox {
        keeper_common::actor::MailboxError error;
    };
    struct IO {
        keeper_common::IoError error;
    };
    struct Logger {
        keeper_common::LogSetupError error;
    };
    std::variant<PipeError, Mailbox, IO, Logger> kind;

    /// "Logger(BadEnvironment(...))", "Mailbox(MailboxError(Mailbox has closed))"...
    [[nodiscard]] std::string debug() const {
        if (const auto* p = std::get_if<PipeError>(&kind)) return "Pipe(" + p->debug() + ")";
        if (const auto* m = std::get_if<Mailbox>(&kind)) return "Mailbox(" + keeper_common::actor::debug(m->error) + ")";
        if (const auto* io = std::get_if<IO>(&kind)) return "IO(" + io->error.debug() + ")";
        return "Logger(" + std::get<Logger>(kind).error.debug() + ")";
    }
};

}  // namespace mediakeeper
