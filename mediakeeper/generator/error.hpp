#pragma once

// The errors of the snapshot generator: `GeneratorClientError`, the result of
// one request cycle with the framegrabber child, and `GeneratorError`, what a
// requester of a snapshot receives.

#include <string>
#include <variant>

#include "common/actor/mailbox_error.hpp"
#include "common/io_error.hpp"
#include "common/messages/codec.hpp"

namespace mediakeeper::generator {

/// The failure of one request cycle inside the client. Only its display text
/// leaves the client (inside `GeneratorError::Generator`).
struct GeneratorClientError {
    /// Starting the child, writing the request, reading the answer, an answer
    /// longer than the packet limit, or no answer in time.
    struct Io {
        keeper_common::IoError error;
    };
    /// The answer did not decode.
    struct Protobuf {
        keeper_common::messages::DecodeError error;
    };
    /// framegrabber answered with an `Error`; holds its message.
    struct Generator {
        std::string message;
    };
    /// The answer's `result` was unset (an empty answer among others).
    struct NoResult {};
    /// The answer was a `Response` without `metadata`.
    struct NoMetadata {};

    std::variant<Io, Protobuf, Generator, NoResult, NoMetadata> kind;

    /// "Input output error ...", "Protobuf error ...", "Generator error ...",
    /// "No result" or "No metadata".
    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;
};

/// The error of a snapshot request as its requester sees it.
struct GeneratorError {
    /// The generator's mailbox has closed (it could not be restarted), or a
    /// delivery timed out.
    struct Mailbox {
        keeper_common::actor::MailboxError error;
    };
    /// A failed request cycle; holds the `GeneratorClientError`'s display text.
    struct Generator {
        std::string text;
    };

    std::variant<Mailbox, Generator> kind;

    /// "Actor mailbox error: " + the mailbox error's text, or
    /// "Thumbnail generation error: " + the client error's text.
    [[nodiscard]] std::string display() const;
    /// The variant name with its value in parentheses.
    [[nodiscard]] std::string debug() const;
};

/// The failure to start the generator at service start-up.
struct GeneratorStartError {
    /// The executable name that could not be started.
    std::string bin;

    /// "Can't start generator named: " + the name.
    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const { return display(); }
};

}  // namespace mediakeeper::generator
