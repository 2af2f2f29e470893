#include "common/messages/codec.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <climits>
#include <cmath>
#include <memory>
#include <mutex>

#include "common/messages/schema.hpp"
#include "common/messages/strict_decoder.hpp"

namespace keeper_common::messages {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// libprotobuf writes its diagnostics to standard error unless a handler takes
// them. framegrabber's standard error is shared with mediakeeper and carries
// its own diagnostics, and every decode failure is already reported by the
// caller with the strict decoder's text, so the library's lines are dropped.
void drop_protobuf_log(google::protobuf::LogLevel, const char*, int, const std::string&) {}

void install_protobuf_log_handler() {
    static std::once_flag once;
    std::call_once(once, [] { google::protobuf::SetLogHandler(&drop_protobuf_log); });
}

// Installed as soon as the codec is part of a program, before any message is
// touched; the calls below repeat it for code that runs during static set-up.
[[maybe_unused]] const bool k_log_handler_installed = (install_protobuf_log_handler(), true);

bool is_negative_zero(double value) { return value == 0.0 && std::signbit(value); }

bool holds_negative_zero(const Message& message, const detail::MessageSchema& schema) {
    const Reflection& reflection = *message.GetReflection();
    for (const FieldDescriptor* field : schema.floats) {
        const double value = field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT
                                 ? reflection.GetFloat(message, field)
                                 : reflection.GetDouble(message, field);
        if (is_negative_zero(value)) {
            return true;
        }
    }
    for (const auto& [field, child] : schema.float_children) {
        if (field->is_repeated()) {
            const int count = reflection.FieldSize(message, field);
            for (int i = 0; i < count; ++i) {
                if (holds_negative_zero(reflection.GetRepeatedMessage(message, field, i), *child)) {
                    return true;
                }
            }
        } else if (reflection.HasField(message, field) &&
                   holds_negative_zero(reflection.GetMessage(message, field), *child)) {
            return true;
        }
    }
    return false;
}

void clear_negative_zero(Message& message, const detail::MessageSchema& schema) {
    const Reflection& reflection = *message.GetReflection();
    for (const FieldDescriptor* field : schema.floats) {
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
            if (is_negative_zero(reflection.GetFloat(message, field))) {
                reflection.SetFloat(&message, field, 0.0f);
            }
        } else if (is_negative_zero(reflection.GetDouble(message, field))) {
            reflection.SetDouble(&message, field, 0.0);
        }
    }
    for (const auto& [field, child] : schema.float_children) {
        if (field->is_repeated()) {
            const int count = reflection.FieldSize(message, field);
            for (int i = 0; i < count; ++i) {
                clear_negative_zero(*reflection.MutableRepeatedMessage(&message, field, i), *child);
            }
        } else if (reflection.HasField(message, field)) {
            clear_negative_zero(*reflection.MutableMessage(&message, field), *child);
        }
    }
}

// The message as it is to be written: the message itself, or, when it holds a
// negative-zero float (which the generated code would write), a copy with those
// set to zero.
class EncodeSource {
  public:
    explicit EncodeSource(const Message& message) : message_(&message) {
        install_protobuf_log_handler();
        const detail::MessageSchema* schema = detail::protocol_schema(message.GetDescriptor());
        detail::SchemaSet local;
        if (schema == nullptr) {
            schema = &local.of(message.GetDescriptor());
        }
        if (schema->holds_floats && holds_negative_zero(message, *schema)) {
            copy_.reset(message.New());
            copy_->CopyFrom(message);
            clear_negative_zero(*copy_, *schema);
            message_ = copy_.get();
        }
        size_ = message_->ByteSizeLong();
    }

    [[nodiscard]] std::size_t size() const { return size_; }

    // Writes exactly size() bytes to `out`.
    void write(std::uint8_t* out) const { message_->SerializeWithCachedSizesToArray(out); }

  private:
    const Message* message_;
    std::unique_ptr<Message> copy_;
    std::size_t size_ = 0;
};

// An empty buffer grows to exactly the encoded size; a filled one grows as a
// vector does, so that repeated appends stay linear.
void append(const EncodeSource& source, Bytes& buffer) {
    const std::size_t start = buffer.size();
    buffer.resize(start + source.size());
    source.write(buffer.data() + start);
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

std::string DecodeError::display() const {
    std::string text = "failed to decode Protobuf message: ";
    for (const auto& [message, field] : stack) {
        text += message;
        text += '.';
        text += field;
        text += ": ";
    }
    text += description;
    return text;
}

std::string DecodeError::debug() const {
    std::string text = "DecodeError { description: " + quoted(description) + ", stack: [";
    for (std::size_t i = 0; i < stack.size(); ++i) {
        text += i == 0 ? "(" : ", (";
        text += quoted(stack[i].first) + ", " + quoted(stack[i].second) + ")";
    }
    return text + "] }";
}

std::string EncodeError::display() const {
    return "failed to encode Protobuf message; insufficient buffer capacity (required: " +
           std::to_string(required) + ", remaining: " + std::to_string(remaining) + ")";
}

std::string EncodeError::debug() const {
    return "EncodeError { required: " + std::to_string(required) +
           ", remaining: " + std::to_string(remaining) + " }";
}

std::expected<void, DecodeError> decode_message(std::span<const std::uint8_t> payload,
                                                Message& message) {
    install_protobuf_log_handler();
    message.Clear();
    const detail::MessageSchema* schema = detail::protocol_schema(message.GetDescriptor());
    detail::SchemaSet local;
    if (schema == nullptr) {
        schema = &local.of(message.GetDescriptor());
    }
    auto checked = detail::validate(*schema, payload);
    if (!checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // Keys and lengths written in more bytes than they need are valid, but
    // libprotobuf refuses those longer than five bytes: such a payload is
    // parsed in its normalised form, which also leaves out undeclared fields.
    Bytes normalised;
    std::span<const std::uint8_t> input = payload;
    if (checked->non_minimal_varint) {
        normalised = detail::normalise(*schema, payload);
        input = normalised;
    }
    static constexpr std::uint8_t k_nothing = 0;
    const void* data = input.empty() ? &k_nothing : input.data();
    if (input.size() > static_cast<std::size_t>(INT_MAX) ||
        !message.ParseFromArray(data, static_cast<int>(input.size()))) {
        message.Clear();
        return std::unexpected(DecodeError{
            DecodeError::Kind::Rejected, "message rejected by the protobuf runtime", {}});
    }
    if (checked->skipped_undeclared && !checked->non_minimal_varint) {
        message.DiscardUnknownFields();
    }
    return {};
}

std::size_t encoded_length(const Message& message) { return EncodeSource(message).size(); }

Bytes encode_message(const Message& message) {
    const EncodeSource source(message);
    Bytes out(source.size());
    source.write(out.data());
    return out;
}

void append_message(const Message& message, Bytes& buffer) {
    append(EncodeSource(message), buffer);
}

std::expected<keeper::workspace::ClientMessage, DecodeError> decode_client_message(
    std::span<const std::uint8_t> payload) {
    return decode_as<keeper::workspace::ClientMessage>(payload);
}

Bytes encode_server_message(const keeper::workspace::ServerMessage& message) {
    return encode_message(message);
}

Bytes encode_snapshot_request(const keeper::snapshot::Request& request) {
    return encode_message(request);
}

std::expected<keeper::snapshot::ResponseEnvelope, DecodeError> decode_snapshot_response(
    std::span<const std::uint8_t> payload) {
    return decode_as<keeper::snapshot::ResponseEnvelope>(payload);
}

std::expected<keeper::snapshot::Request, DecodeError> decode_snapshot_request(
    std::span<const std::uint8_t> payload) {
    return decode_as<keeper::snapshot::Request>(payload);
}

std::expected<void, EncodeError> encode_snapshot_response(
    const keeper::snapshot::ResponseEnvelope& response, Bytes& buffer) {
    const EncodeSource source(response);
    const std::size_t remaining = buffer.max_size() - buffer.size();
    if (source.size() > remaining) {
        return std::unexpected(EncodeError{source.size(), remaining});
    }
    append(source, buffer);
    return {};
}

}  // namespace keeper_common::messages
