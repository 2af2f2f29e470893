#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace keeper_common {

/// A 128-bit identifier: record keys, reference ids and thumbnail names.
/// A plain value; copies are independent and it may be used from any thread.
class Uuid {
  public:
    using Octets = std::array<std::uint8_t, 16>;

    /// The nil UUID (all 128 bits zero).
    constexpr Uuid() = default;
    /// The UUID made of these 16 bytes, in text order.
    constexpr explicit Uuid(const Octets& bytes) : bytes_(bytes) {}

    /// The nil UUID (all 128 bits zero): the transformation of an untransformed snapshot.
    static constexpr Uuid nil() { return Uuid{}; }

    /// A new random version-4 UUID drawn from the operating system's random source.
    /// Thread-safe.
    static Uuid new_v4();

    /// The 16 bytes in text order.
    constexpr const Octets& bytes() const { return bytes_; }

    /// True for the nil UUID.
    constexpr bool is_nil() const { return *this == Uuid{}; }

    /// The 36-character lower-case hyphenated text (groups of 8, 4, 4, 4 and 12 digits).
    std::string to_string() const;

    friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
    friend constexpr std::strong_ordering operator<=>(const Uuid&, const Uuid&) = default;

  private:
    Octets bytes_{};
};

}  // namespace keeper_common

template <>
struct std::hash<keeper_common::Uuid> {
    std::size_t operator()(const keeper_common::Uuid& uuid) const noexcept;
};
