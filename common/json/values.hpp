#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "common/json/reader.hpp"

// Typed readers on top of the pull reader: the value rules shared by every
// stored record. Each reads exactly one value and fails with the reader's
// error texts ("invalid type: ...", "missing field `x`", ...).
namespace keeper_common::json {

/// An integer as it stood in the text, before the range check.
struct IntegerValue {
    bool negative = false;
    std::uint64_t magnitude = 0;
};

/// Reads a JSON integer (no fraction, no exponent) within [min, max]; other
/// values fail naming `expected` ("i32", "u32", "u8", "u64").
[[nodiscard]] Result<IntegerValue> read_integer_in(Reader& reader, std::int64_t min,
                                                   std::uint64_t max, std::string_view expected);

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::int32_t>) {
        return "i32";
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return "u32";
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return "u8";
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return "u64";
    } else {
        static_assert(std::is_same_v<T, std::int64_t>);
        return "i64";
    }
}

/// Reads an integer member of type T: the whole range of T and nothing else.
template <class T>
[[nodiscard]] Result<T> read_integer(Reader& reader) {
    const auto value = read_integer_in(
        reader, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
        static_cast<std::uint64_t>(std::numeric_limits<T>::max()), integer_name<T>());
    if (!value) {
        return std::unexpected(value.error());
    }
    if (value->negative) {
        return static_cast<T>(static_cast<std::int64_t>(~value->magnitude + 1));
    }
    return static_cast<T>(value->magnitude);
}

/// Reads a required single-precision member: any JSON number, rounded once
/// to single precision (beyond the largest finite value it is an infinity,
/// below the smallest a zero), or one of the strings that hold NaN and the
/// infinities (see writer.hpp). Any other value fails with an invalid-type error.
[[nodiscard]] Result<float> read_f32(Reader& reader);

/// The same at double precision.
[[nodiscard]] Result<double> read_f64(Reader& reader);

/// Reads a single-precision member whose non-finite values are stored as null:
/// a JSON number only, rounded as by `read_f32`; a string fails with an
/// invalid-type error like any other value that is no number.
[[nodiscard]] Result<float> read_f32_number(Reader& reader);

/// Reads null as absent, or any other value with `read_value`.
template <class ReadValue>
[[nodiscard]] auto read_optional(Reader& reader, ReadValue&& read_value)
    -> Result<std::optional<typename std::invoke_result_t<ReadValue&, Reader&>::value_type>> {
    using Value = typename std::invoke_result_t<ReadValue&, Reader&>::value_type;
    const auto token = reader.peek_value();
    if (!token) {
        return std::unexpected(token.error());
    }
    if (*token == Token::Null) {
        if (auto null = reader.read_null(); !null) {
            return std::unexpected(null.error());
        }
        return std::optional<Value>{};
    }
    auto value = read_value(reader);
    if (!value) {
        return std::unexpected(value.error());
    }
    return std::optional<Value>{std::move(*value)};
}

/// The shape of a stored struct: its name (as in "struct Asset"), its fields
/// in declaration order and which of them may be left out of the object form.
struct StructShape {
    std::string_view name;
    std::span<const std::string_view> fields;
    /// Bit i set: field i may be missing from the object form (it stays at
    /// its default). At most 64 fields.
    std::uint64_t optional_mask = 0;
};

using FieldReader = Result<void> (*)(void* context, std::size_t field);

/// Reads a struct in the object form (members in any order, unknown members
/// skipped, a repeated member "duplicate field", a missing required one
/// "missing field") or the array form (every field in order, "invalid length"
/// for fewer, "trailing characters" for more). Calls `read_field` once per
/// field met, positioned before its value; any other value fails with
/// "invalid type: ..., expected struct <name>".
[[nodiscard]] Result<void> read_struct_with(Reader& reader, const StructShape& shape,
                                            FieldReader read_field, void* context);

template <class ReadField>
[[nodiscard]] Result<void> read_struct(Reader& reader, const StructShape& shape,
                                       ReadField&& read_field) {
    using Callable = std::remove_reference_t<ReadField>;
    return read_struct_with(
        reader, shape,
        [](void* context, std::size_t field) -> Result<void> {
            return (*static_cast<Callable*>(context))(field);
        },
        const_cast<void*>(static_cast<const void*>(&read_field)));
}

/// Reads a JSON array, calling `read_element` once per element.
template <class ReadElement>
[[nodiscard]] Result<void> read_sequence(Reader& reader, ReadElement&& read_element) {
    if (auto begin = reader.begin_array(); !begin) {
        return begin;
    }
    while (true) {
        const auto more = reader.next_element();
        if (!more) {
            return std::unexpected(more.error());
        }
        if (!*more) {
            return {};
        }
        if (auto element = read_element(reader); !element) {
            return element;
        }
    }
}

/// Reads an enumeration of unit variants: a string holding one of `names`,
/// or an object whose only member is such a name with the value null. Gives
/// the index of the name; another name fails with "unknown variant".
[[nodiscard]] Result<std::size_t> read_unit_variant(Reader& reader,
                                                    std::span<const std::string_view> names);

using VariantReader = Result<void> (*)(void* context, std::size_t variant);

/// Reads a tagged value: an object whose only member's name is one of
/// `names`; `read_value` reads that member's value. A bare string fails
/// (a unit variant where a value is expected).
[[nodiscard]] Result<void> read_newtype_variant_with(Reader& reader,
                                                     std::span<const std::string_view> names,
                                                     VariantReader read_value, void* context);

template <class ReadValue>
[[nodiscard]] Result<void> read_newtype_variant(Reader& reader,
                                                std::span<const std::string_view> names,
                                                ReadValue&& read_value) {
    using Callable = std::remove_reference_t<ReadValue>;
    return read_newtype_variant_with(
        reader, names,
        [](void* context, std::size_t variant) -> Result<void> {
            return (*static_cast<Callable*>(context))(variant);
        },
        const_cast<void*>(static_cast<const void*>(&read_value)));
}

}  // namespace keeper_common::json
