#include "common/messages/strict_decoder.hpp"

#include <cstring>
#include <string>
#include <utility>

namespace keeper_common::messages::detail {

namespace {

using Kind = DecodeError::Kind;

constexpr std::uint64_t k_max_key = 0xFFFF'FFFFu;

std::string describe(Kind kind) {
    switch (kind) {
        case Kind::InvalidVarint:
            return "invalid varint";
        case Kind::InvalidTag:
            return "invalid tag value: 0";
        case Kind::BufferUnderflow:
            return "buffer underflow";
        case Kind::DelimitedLengthExceeded:
            return "delimited length exceeded";
        case Kind::RecursionLimit:
            return "recursion limit reached";
        case Kind::UnexpectedEndGroup:
            return "unexpected end group tag";
        case Kind::InvalidUtf8:
            return "invalid string value: data is not UTF-8 encoded";
        case Kind::InvalidKey:
        case Kind::InvalidWireTypeValue:
        case Kind::WrongWireType:
        case Kind::Rejected:
            break;
    }
    return {};
}

// One pass over a payload. Each step returns false on the first error, which
// is kept in `error_`; the callers of nested steps add their (message, field)
// pair as the failure travels outwards. Error paths are kept out of line so
// that the loop over well-formed fields stays small.
class Validator {
  public:
    Validator(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}

    bool top_level(const MessageSchema& schema) { return fields(schema, end_, k_recursion_limit); }

    [[nodiscard]] bool skipped_undeclared() const { return skipped_; }
    [[nodiscard]] bool non_minimal_varint() const { return non_minimal_; }
    [[nodiscard]] DecodeError take_error() { return std::move(error_); }

  private:
    [[gnu::cold, gnu::noinline]] bool fail(Kind kind) { return fail(kind, describe(kind)); }

    [[gnu::cold, gnu::noinline]] bool fail(Kind kind, std::string description) {
        error_.kind = kind;
        error_.description = std::move(description);
        return false;
    }

    [[gnu::cold, gnu::noinline]] bool in(const MessageSchema& schema, const FieldSchema& field) {
        error_.stack.emplace_back(std::string(schema.name), std::string(field.name));
        return false;
    }

    [[gnu::cold, gnu::noinline]] bool wrong_wire_type(const MessageSchema& schema,
                                                      const FieldSchema& field,
                                                      std::uint8_t wire_type) {
        std::string description = "invalid wire type: ";
        description += wire_type_name(wire_type);
        description += " (expected ";
        description += wire_type_name(field.wire_type);
        description += ")";
        fail(Kind::WrongWireType, std::move(description));
        return in(schema, field);
    }

    bool varint(std::uint64_t& out) {
        if (p_ < end_ && *p_ < 0x80) [[likely]] {
            out = *p_++;
            return true;
        }
        return long_varint(out);
    }

    // A varint of more than one byte, or one cut short.
    bool long_varint(std::uint64_t& out) {
        if (p_ == end_) {
            return fail(Kind::InvalidVarint);
        }
        std::uint64_t value = *p_ & 0x7Fu;
        const std::uint8_t* q = p_ + 1;
        for (int i = 1; i < 10; ++i) {
            if (q == end_) {
                return fail(Kind::InvalidVarint);
            }
            const std::uint8_t byte = *q++;
            value |= static_cast<std::uint64_t>(byte & 0x7Fu) << (7 * i);
            if (byte < 0x80) {
                // The tenth byte may only carry the 64th bit.
                if (i == 9 && byte > 1) {
                    return fail(Kind::InvalidVarint);
                }
                // A zero last byte adds nothing: the value had a shorter form.
                non_minimal_ |= byte == 0;
                p_ = q;
                out = value;
                return true;
            }
        }
        return fail(Kind::InvalidVarint);
    }

    bool key(std::uint32_t& number, std::uint8_t& wire_type) {
        std::uint64_t value = 0;
        if (!varint(value)) {
            return false;
        }
        if (value > k_max_key) [[unlikely]] {
            return fail(Kind::InvalidKey, "invalid key value: " + std::to_string(value));
        }
        wire_type = static_cast<std::uint8_t>(value & 7u);
        if (wire_type > k_thirty_two_bit) [[unlikely]] {
            return fail(Kind::InvalidWireTypeValue,
                        "invalid wire type value: " + std::to_string(wire_type));
        }
        number = static_cast<std::uint32_t>(value) >> 3;
        if (number == 0) [[unlikely]] {
            return fail(Kind::InvalidTag);
        }
        return true;
    }

    bool advance(std::uint64_t count) {
        if (count > static_cast<std::uint64_t>(end_ - p_)) [[unlikely]] {
            return fail(Kind::BufferUnderflow);
        }
        p_ += count;
        return true;
    }

    // A length prefix that fits into what is left of the payload.
    bool length(std::uint64_t& out) {
        if (!varint(out)) {
            return false;
        }
        if (out > static_cast<std::uint64_t>(end_ - p_)) [[unlikely]] {
            return fail(Kind::BufferUnderflow);
        }
        return true;
    }

    // The fields of a message of `schema` up to `limit`, with `budget` levels of
    // nesting left. Reads may run past `limit` (never past the payload's end);
    // the caller checks where they stopped.
    bool fields(const MessageSchema& schema, const std::uint8_t* limit, int budget) {
        while (p_ < limit) {
            std::uint32_t number = 0;
            std::uint8_t wire_type = 0;
            if (!key(number, wire_type)) {
                return false;
            }
            const FieldSchema* declared = schema.field(number);
            if (declared == nullptr) {
                if (!skip(number, wire_type, budget)) {
                    return false;
                }
                continue;
            }
            if (wire_type != declared->wire_type) [[unlikely]] {
                return wrong_wire_type(schema, *declared, wire_type);
            }
            if (!value(*declared, number, budget)) {
                return in(schema, *declared);
            }
        }
        return true;
    }

    bool value(const FieldSchema& field, std::uint32_t number, int budget) {
        switch (field.kind) {
            case FieldKind::Varint: {
                std::uint64_t ignored = 0;
                return varint(ignored);
            }
            case FieldKind::Fixed32:
                return advance(4);
            case FieldKind::Fixed64:
                return advance(8);
            case FieldKind::Text: {
                std::uint64_t size = 0;
                if (!length(size)) {
                    return false;
                }
                if (!is_utf8(p_, static_cast<std::size_t>(size))) [[unlikely]] {
                    return fail(Kind::InvalidUtf8);
                }
                p_ += size;
                return true;
            }
            case FieldKind::Blob: {
                std::uint64_t size = 0;
                return length(size) && advance(size);
            }
            case FieldKind::Message: {
                if (budget == 0) [[unlikely]] {
                    return fail(Kind::RecursionLimit);
                }
                std::uint64_t size = 0;
                if (!length(size)) {
                    return false;
                }
                const std::uint8_t* limit = p_ + size;
                if (!fields(*field.message, limit, budget - 1)) {
                    return false;
                }
                return p_ == limit || fail(Kind::DelimitedLengthExceeded);
            }
            case FieldKind::Group:
                return declared_group(*field.message, number, budget);
        }
        return true;
    }

    // A group the message declares (proto2 only): its fields up to the end-group
    // key of the same number.
    bool declared_group(const MessageSchema& schema, std::uint32_t number, int budget) {
        if (budget == 0) {
            return fail(Kind::RecursionLimit);
        }
        for (;;) {
            const std::uint8_t* at = p_;
            std::uint32_t inner = 0;
            std::uint8_t wire_type = 0;
            if (!key(inner, wire_type)) {
                return false;
            }
            if (wire_type == k_end_group) {
                return inner == number || fail(Kind::UnexpectedEndGroup);
            }
            // Read the field again, key included, as a field of the group's message.
            p_ = at;
            if (!fields(schema, p_ + 1, budget - 1)) {
                return false;
            }
        }
    }

    // Passes over a field the message does not declare.
    bool skip(std::uint32_t number, std::uint8_t wire_type, int budget) {
        skipped_ = true;
        if (budget == 0) {
            return fail(Kind::RecursionLimit);
        }
        switch (wire_type) {
            case k_varint: {
                std::uint64_t ignored = 0;
                return varint(ignored);
            }
            case k_sixty_four_bit:
                return advance(8);
            case k_thirty_two_bit:
                return advance(4);
            case k_length_delimited: {
                std::uint64_t size = 0;
                return varint(size) && advance(size);
            }
            case k_start_group:
                for (;;) {
                    std::uint32_t inner = 0;
                    std::uint8_t inner_type = 0;
                    if (!key(inner, inner_type)) {
                        return false;
                    }
                    if (inner_type == k_end_group) {
                        return inner == number || fail(Kind::UnexpectedEndGroup);
                    }
                    if (!skip(inner, inner_type, budget - 1)) {
                        return false;
                    }
                }
            default:
                return fail(Kind::UnexpectedEndGroup);
        }
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    bool skipped_ = false;
    bool non_minimal_ = false;
    DecodeError error_{};
};

constexpr std::size_t k_max_varint = 10;

// Writes `value` as a varint of as few bytes as it needs; gives their number.
std::size_t shortest_varint(std::uint64_t value, std::uint8_t* out) {
    std::size_t count = 0;
    while (value >= 0x80) {
        out[count++] = static_cast<std::uint8_t>(value | 0x80u);
        value >>= 7;
    }
    out[count++] = static_cast<std::uint8_t>(value);
    return count;
}

// The rewrite of a payload that passed the Validator: it reads without checks,
// since every read was checked before.
class Normaliser {
  public:
    Normaliser(const std::uint8_t* begin, Bytes& out) : p_(begin), out_(out) {}

    // The fields of a message of `schema` up to `limit`.
    void fields(const MessageSchema& schema, const std::uint8_t* limit) {
        while (p_ < limit) {
            field(schema);
        }
    }

  private:
    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (int shift = 0;; shift += 7) {
            const std::uint8_t byte = *p_++;
            value |= static_cast<std::uint64_t>(byte & 0x7Fu) << shift;
            if (byte < 0x80) {
                return value;
            }
        }
    }

    void put_varint(std::uint64_t value) {
        std::uint8_t bytes[k_max_varint];
        out_.insert(out_.end(), bytes, bytes + shortest_varint(value, bytes));
    }

    void copy(std::uint64_t count) {
        out_.insert(out_.end(), p_, p_ + count);
        p_ += count;
    }

    // One field, key included; an undeclared one is passed over unwritten.
    void field(const MessageSchema& schema) {
        const std::uint64_t key = varint();
        const auto number = static_cast<std::uint32_t>(key >> 3);
        const auto wire_type = static_cast<std::uint8_t>(key & 7u);
        const FieldSchema* declared = schema.field(number);
        if (declared == nullptr) {
            skip(number, wire_type);
            return;
        }
        put_varint(key);
        switch (declared->kind) {
            case FieldKind::Varint:
                put_varint(varint());
                return;
            case FieldKind::Fixed32:
                copy(4);
                return;
            case FieldKind::Fixed64:
                copy(8);
                return;
            case FieldKind::Text:
            case FieldKind::Blob: {
                const std::uint64_t size = varint();
                put_varint(size);
                copy(size);
                return;
            }
            case FieldKind::Message:
                message(*declared->message);
                return;
            case FieldKind::Group:
                group(*declared->message);
                return;
        }
    }

    // A nested message: its rewritten body behind the length of that body.
    // Room for the original prefix is kept in front of the body; the body is
    // moved forward when its own length needs fewer bytes.
    void message(const MessageSchema& schema) {
        const std::uint8_t* start = p_;
        const std::uint64_t size = varint();
        const auto room = static_cast<std::size_t>(p_ - start);
        const std::size_t prefix_at = out_.size();
        out_.resize(prefix_at + room);
        fields(schema, p_ + size);
        const std::size_t body = out_.size() - prefix_at - room;

        std::uint8_t prefix[k_max_varint];
        const std::size_t length = shortest_varint(body, prefix);
        std::memcpy(out_.data() + prefix_at, prefix, length);
        if (length < room) {
            std::memmove(out_.data() + prefix_at + length, out_.data() + prefix_at + room, body);
            out_.resize(out_.size() - (room - length));
        }
    }

    // A declared group: its fields up to the end-group key, which is kept.
    void group(const MessageSchema& schema) {
        for (;;) {
            const std::uint8_t* at = p_;
            const std::uint64_t key = varint();
            if ((key & 7u) == k_end_group) {
                put_varint(key);
                return;
            }
            p_ = at;
            field(schema);
        }
    }

    void skip(std::uint32_t number, std::uint8_t wire_type) {
        switch (wire_type) {
            case k_varint:
                varint();
                return;
            case k_sixty_four_bit:
                p_ += 8;
                return;
            case k_thirty_two_bit:
                p_ += 4;
                return;
            case k_length_delimited:
                p_ += varint();
                return;
            case k_start_group:
                for (;;) {
                    const std::uint64_t key = varint();
                    const auto inner = static_cast<std::uint32_t>(key >> 3);
                    const auto inner_type = static_cast<std::uint8_t>(key & 7u);
                    if (inner_type == k_end_group && inner == number) {
                        return;
                    }
                    skip(inner, inner_type);
                }
            default:
                return;
        }
    }

    const std::uint8_t* p_;
    Bytes& out_;
};

bool continuation(std::uint8_t byte) { return (byte & 0xC0u) == 0x80u; }

}  // namespace

bool is_utf8(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        // Runs of ASCII, eight bytes at a time.
        while (i + 8 <= size) {
            std::uint64_t word = 0;
            std::memcpy(&word, data + i, sizeof word);
            if ((word & 0x8080'8080'8080'8080u) != 0) {
                break;
            }
            i += 8;
        }
        if (i >= size) {
            break;
        }
        const std::uint8_t lead = data[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        const std::size_t left = size - i;
        if (lead >= 0xC2 && lead <= 0xDF) {
            if (left < 2 || !continuation(data[i + 1])) {
                return false;
            }
            i += 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            if (left < 3) {
                return false;
            }
            const std::uint8_t second = data[i + 1];
            // E0 needs A0..BF (no overlong forms), ED 80..9F (no surrogates).
            const std::uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;
            const std::uint8_t high = lead == 0xED ? 0x9F : 0xBF;
            if (second < low || second > high || !continuation(data[i + 2])) {
                return false;
            }
            i += 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            if (left < 4) {
                return false;
            }
            const std::uint8_t second = data[i + 1];
            // F0 needs 90..BF (no overlong forms), F4 80..8F (nothing above U+10FFFF).
            const std::uint8_t low = lead == 0xF0 ? 0x90 : 0x80;
            const std::uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;
            if (second < low || second > high || !continuation(data[i + 2]) ||
                !continuation(data[i + 3])) {
                return false;
            }
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

std::expected<Validated, DecodeError> validate(const MessageSchema& schema,
                                               std::span<const std::uint8_t> payload) {
    Validator validator(payload.data(), payload.data() + payload.size());
    if (!validator.top_level(schema)) {
        return std::unexpected(validator.take_error());
    }
    return Validated{validator.skipped_undeclared(), validator.non_minimal_varint()};
}

Bytes normalise(const MessageSchema& schema, std::span<const std::uint8_t> payload) {
    Bytes out;
    out.reserve(payload.size());
    Normaliser normaliser(payload.data(), out);
    normaliser.fields(schema, payload.data() + payload.size());
    return out;
}

}  // namespace keeper_common::messages::detail
