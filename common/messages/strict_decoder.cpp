#include "common/messages/strict_decoder.hpp"

#include <cstring>
#include <string>
#include <utility>

namespace keeper_common::messages::detail {

namespace {

using Kind = DecodeError::Kind;

constexpr std::uint64_t k_max_key = 0xFFFF'FFFFu;

// The top bit of each byte of a word: set in a byte that is not ASCII.
constexpr std::uint64_t k_high_bits = 0x8080'8080'8080'8080u;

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

// Whether the bytes are all below 0x80, read as whole words where there are
// enough of them: texts on the wire are mostly ASCII, and then each byte needs
// no look of its own. Gives the position from which the bytes must be checked
// one by one: `size` when all are ASCII, otherwise a position that starts a
// character (every byte before it is ASCII).
std::size_t ascii_prefix(const std::uint8_t* data, std::size_t size) {
    if (size >= 8) {
        std::size_t i = 0;
        for (; i + 8 < size; i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, data + i, sizeof word);
            if ((word & k_high_bits) != 0) {
                return i;
            }
        }
        // The last word ends at the last byte, overlapping the one before.
        std::uint64_t word = 0;
        std::memcpy(&word, data + size - 8, sizeof word);
        return (word & k_high_bits) == 0 ? size : size - 8;
    }
    if (size >= 4) {
        // Two words overlapping in the middle cover 4 to 7 bytes.
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        std::memcpy(&first, data, sizeof first);
        std::memcpy(&last, data + size - 4, sizeof last);
        return ((first | last) & static_cast<std::uint32_t>(k_high_bits)) == 0 ? size : 0;
    }
    if (size == 0) {
        return 0;
    }
    // The first, middle and last byte are all the bytes of 1 to 3.
    return ((data[0] | data[size / 2] | data[size - 1]) & 0x80u) == 0 ? size : 0;
}

bool continuation(std::uint8_t byte) { return (byte & 0xC0u) == 0x80u; }

// The full check of `data[i..size)`, where `i` starts a character.
[[gnu::noinline]] bool is_utf8_from(const std::uint8_t* data, std::size_t i, std::size_t size) {
    while (i < size) {
        // Runs of ASCII, eight bytes at a time.
        while (i + 8 <= size) {
            std::uint64_t word = 0;
            std::memcpy(&word, data + i, sizeof word);
            if ((word & k_high_bits) != 0) {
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

// The whole check, kept in this file so that the Validator's loop can take it in.
bool valid_utf8(const std::uint8_t* data, std::size_t size) {
    const std::size_t checked = ascii_prefix(data, size);
    return checked == size || is_utf8_from(data, checked, size);
}

// One pass over a payload, in one loop over the fields of all nesting levels:
// entering a nested message pushes a frame, reaching its end pops it. Each
// step that fails records the error and returns false; the (message, field)
// pairs are added once, from the frames, when the failure leaves the loop.
// Error paths are kept out of line so that the loop over well-formed fields
// stays small.
class Validator {
  public:
    Validator(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}

    bool top_level(const MessageSchema& schema);

    [[nodiscard]] bool skipped_undeclared() const { return skipped_; }
    [[nodiscard]] bool non_minimal_varint() const { return non_minimal_; }
    [[nodiscard]] DecodeError take_error() { return std::move(error_); }

  private:
    // A message being read: the top-level one, a nested message or a declared group.
    struct Frame {
        const MessageSchema* schema;
        // Where the message's fields end; for a group, the end of the payload.
        const std::uint8_t* limit;
        // The field of the enclosing message that holds this one (none at the top).
        const FieldSchema* field;
        // The field number of a group, whose end-group key closes it; 0 otherwise.
        std::uint32_t group;
    };

    [[gnu::cold, gnu::noinline]] bool fail(Kind kind) { return fail(kind, describe(kind)); }

    [[gnu::cold, gnu::noinline]] bool fail(Kind kind, std::string description) {
        error_.kind = kind;
        error_.description = std::move(description);
        return false;
    }

    // Adds the pairs of a failure in the message of frame `depth`: first
    // (message, `field`) when the failure is in that field's value, then one pair
    // per enclosing field, innermost first.
    [[gnu::cold, gnu::noinline]] bool unwind(int depth, const FieldSchema* field) {
        if (field != nullptr) {
            error_.stack.emplace_back(std::string(frames_[depth].schema->name),
                                      std::string(field->name));
        }
        for (int level = depth; level > 0; --level) {
            error_.stack.emplace_back(std::string(frames_[level - 1].schema->name),
                                      std::string(frames_[level].field->name));
        }
        return false;
    }

    [[gnu::cold, gnu::noinline]] bool wrong_wire_type(const FieldSchema& field,
                                                      std::uint8_t wire_type) {
        std::string description = "invalid wire type: ";
        description += wire_type_name(wire_type);
        description += " (expected ";
        description += wire_type_name(field.wire_type);
        description += ")";
        return fail(Kind::WrongWireType, std::move(description));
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
    // Frame 0 is the top-level message; a nested message or group at depth d
    // has k_recursion_limit - d levels of budget left.
    Frame frames_[k_recursion_limit + 1];
};

// Reads reach past the end of a nested message only up to the end of the
// payload; a message whose fields stopped anywhere else than at its announced
// length fails when its frame is left.
bool Validator::top_level(const MessageSchema& top) {
    int depth = 0;
    const MessageSchema* schema = &top;
    const std::uint8_t* limit = end_;
    frames_[0] = Frame{schema, limit, nullptr, 0};
    const auto enter = [&](const FieldSchema& field, const std::uint8_t* end, std::uint32_t group) {
        ++depth;
        schema = field.message;
        limit = end;
        frames_[depth] = Frame{schema, limit, &field, group};
    };
    const auto leave = [&] {
        --depth;
        schema = frames_[depth].schema;
        limit = frames_[depth].limit;
    };
    for (;;) {
        if (p_ >= limit) {
            if (depth == 0) {
                return true;
            }
            if (frames_[depth].group != 0) {
                // A group's end-group key was still to come.
                fail(Kind::InvalidVarint);
                return unwind(depth, nullptr);
            }
            if (p_ != limit) {
                fail(Kind::DelimitedLengthExceeded);
                return unwind(depth, nullptr);
            }
            leave();
            continue;
        }

        std::size_t index = 0;
        FieldKind kind = FieldKind::Varint;
        if (const KeyEntry entry = schema->by_key[*p_]; entry.field != KeyEntry::k_check) {
            ++p_;
            index = entry.field;
            kind = entry.kind;
        } else {
            std::uint32_t number = 0;
            std::uint8_t wire_type = 0;
            if (!key(number, wire_type)) {
                return unwind(depth, nullptr);
            }
            if (wire_type == k_end_group && frames_[depth].group != 0) {
                if (number != frames_[depth].group) {
                    fail(Kind::UnexpectedEndGroup);
                    return unwind(depth, nullptr);
                }
                leave();
                continue;
            }
            const FieldSchema* declared = schema->field(number);
            if (declared == nullptr) {
                if (!skip(number, wire_type, k_recursion_limit - depth)) {
                    return unwind(depth, nullptr);
                }
                continue;
            }
            if (wire_type != declared->wire_type) [[unlikely]] {
                wrong_wire_type(*declared, wire_type);
                return unwind(depth, declared);
            }
            if (declared->kind == FieldKind::Group) {
                if (depth == k_recursion_limit) {
                    fail(Kind::RecursionLimit);
                    return unwind(depth, declared);
                }
                enter(*declared, end_, number);
                continue;
            }
            index = static_cast<std::size_t>(declared - schema->fields.data());
            kind = declared->kind;
        }

        switch (kind) {
            case FieldKind::Varint: {
                std::uint64_t ignored = 0;
                if (varint(ignored)) {
                    continue;
                }
                break;
            }
            case FieldKind::Fixed32:
                if (advance(4)) {
                    continue;
                }
                break;
            case FieldKind::Fixed64:
                if (advance(8)) {
                    continue;
                }
                break;
            case FieldKind::Text: {
                std::uint64_t size = 0;
                if (!length(size)) {
                    break;
                }
                if (!valid_utf8(p_, static_cast<std::size_t>(size))) [[unlikely]] {
                    fail(Kind::InvalidUtf8);
                    break;
                }
                p_ += size;
                continue;
            }
            case FieldKind::Blob: {
                std::uint64_t size = 0;
                if (length(size)) {
                    p_ += size;
                    continue;
                }
                break;
            }
            case FieldKind::Message: {
                if (depth == k_recursion_limit) [[unlikely]] {
                    fail(Kind::RecursionLimit);
                    break;
                }
                std::uint64_t size = 0;
                if (!length(size)) {
                    break;
                }
                enter(schema->fields[index], p_ + size, 0);
                continue;
            }
            case FieldKind::Group:
                // Groups are entered above, from their full key.
                break;
        }
        return unwind(depth, &schema->fields[index]);
    }
}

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

}  // namespace

bool is_utf8(const std::uint8_t* data, std::size_t size) { return valid_utf8(data, size); }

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
