#pragma once

// Diagnostic texts of messages for the logs (a snapshot `Request` with its
// `Transformation` is logged whole by both programs). Nothing parses them.

#include <string>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace keeper_common::messages {

/// The structure form of a message: `Name { field: value, ... }` with the fields
/// in declaration order. Texts are quoted with escapes, floating-point values
/// always carry a fraction or an exponent, enumerated values show their name (or
/// the bare number when it names none), lists are `[a, b]`, an optional message
/// is `Some(...)` or `None`, and a oneof appears once under its own name as
/// `None` or `Some(Member(...))` with the member's name in CamelCase.
[[nodiscard]] std::string debug_text(const google::protobuf::Message& message);

/// `debug_text` with every text cut as `cut_for_log` cuts a client's text: the
/// form in which a log line shows a whole message, whose texts a client chose.
[[nodiscard]] std::string debug_text_for_log(const google::protobuf::Message& message);

}  // namespace keeper_common::messages
