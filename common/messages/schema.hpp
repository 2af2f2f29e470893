#pragma once

// What the strict decoder and the encoder need to know of a message type,
// taken once from its descriptor: the wire type each declared field must carry,
// the names used in decode errors, and where floating-point fields can hide.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
}  // namespace google::protobuf

namespace keeper_common::messages::detail {

// Wire types as they appear in the low three bits of a key.
inline constexpr std::uint8_t k_varint = 0;
inline constexpr std::uint8_t k_sixty_four_bit = 1;
inline constexpr std::uint8_t k_length_delimited = 2;
inline constexpr std::uint8_t k_start_group = 3;
inline constexpr std::uint8_t k_end_group = 4;
inline constexpr std::uint8_t k_thirty_two_bit = 5;

/// The name of a wire type as decode errors spell it ("Varint", "SixtyFourBit", ...).
[[nodiscard]] std::string_view wire_type_name(std::uint8_t wire_type);

struct MessageSchema;

/// How the value of one declared field is checked.
enum class FieldKind : std::uint8_t {
    Varint,   // int32, uint32, int64, uint64, bool, enum
    Fixed32,  // float
    Fixed64,  // double
    Text,     // string: UTF-8 checked
    Blob,     // bytes
    Message,  // nested message
    Group,    // a group declared by the message (proto2 only)
};

struct FieldSchema {
    FieldKind kind;
    std::uint8_t wire_type;
    /// Field name, or the oneof's name for a oneof member.
    std::string_view name;
    /// The nested type of a Message or Group field.
    const MessageSchema* message = nullptr;
};

/// What the first byte of a key tells the strict decoder about a field.
struct KeyEntry {
    /// The `field` of a key byte that says nothing on its own.
    static constexpr std::uint8_t k_check = 0xFF;

    FieldKind kind = FieldKind::Varint;
    /// Position of the field in `MessageSchema::fields`, or `k_check` when the
    /// key must be read and checked in full.
    std::uint8_t field = k_check;
};

struct MessageSchema {
    const google::protobuf::Descriptor* descriptor = nullptr;
    std::string_view name;
    /// Declared fields by number (slot 0 unused); undeclared numbers hold nullptr.
    std::vector<const FieldSchema*> by_number;
    /// Declared fields, for numbers too large for `by_number`, sorted by number.
    std::vector<std::pair<std::uint32_t, const FieldSchema*>> sparse;
    std::vector<FieldSchema> fields;
    /// By the first byte of a key: the declared field it opens when that byte is
    /// the whole key (field numbers 1 to 15) and carries the field's wire type.
    /// Every other byte (a longer key, an undeclared number, another wire type,
    /// an invalid key, a group) reads `KeyEntry::k_check`.
    std::array<KeyEntry, 256> by_key{};
    /// Float and double fields of this message that are left out at 0.0 (singular,
    /// without presence): the ones where a negative zero must be written as zero.
    std::vector<const google::protobuf::FieldDescriptor*> floats;
    /// Message fields whose type holds such a float or double somewhere below.
    std::vector<std::pair<const google::protobuf::FieldDescriptor*, const MessageSchema*>>
        float_children;
    /// This message or one below it holds such a float or double field.
    bool holds_floats = false;

    [[nodiscard]] const FieldSchema* field(std::uint32_t number) const {
        if (number < by_number.size()) {
            return by_number[number];
        }
        return sparse_field(number);
    }

  private:
    [[nodiscard]] const FieldSchema* sparse_field(std::uint32_t number) const;
};

/// Schemas of a closed set of message types, built on demand and kept for the
/// set's lifetime. Not thread-safe while it grows.
class SchemaSet {
  public:
    [[nodiscard]] const MessageSchema& of(const google::protobuf::Descriptor* descriptor);

    /// The schema of a type already in the set, or nullptr.
    [[nodiscard]] const MessageSchema* find(const google::protobuf::Descriptor* descriptor) const;

  private:
    std::unordered_map<const google::protobuf::Descriptor*, std::unique_ptr<MessageSchema>>
        schemas_;
};

/// The schema of a message type of the three packages of the protocols, or
/// nullptr for any other type. Thread-safe; the schemas are built on first use.
[[nodiscard]] const MessageSchema* protocol_schema(const google::protobuf::Descriptor* descriptor);

}  // namespace keeper_common::messages::detail
