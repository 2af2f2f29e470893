#include "common/uuid.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string_view>

namespace keeper_common {
namespace {

// Fills `out` from getrandom(2), which blocks only until the kernel's pool is
// initialised at boot. Should the call be unavailable, std::random_device (a
// non-deterministic source in libstdc++) takes over so that a key is never
// drawn from a predictable generator.
void fill_random(Uuid::Octets& out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            break;
        }
    }
    if (filled == out.size()) {
        return;
    }
    thread_local std::random_device device;
    for (std::size_t i = filled; i < out.size(); i += 4) {
        const std::uint32_t word = device();
        std::memcpy(out.data() + i, &word, std::min<std::size_t>(4, out.size() - i));
    }
}

}  // namespace

Uuid Uuid::new_v4() {
    Octets bytes{};
    fill_random(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid{bytes};
}

std::string Uuid::to_string() const {
    static constexpr std::string_view k_digits = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(k_digits[bytes_[i] >> 4]);
        text.push_back(k_digits[bytes_[i] & 0x0F]);
    }
    return text;
}

}  // namespace keeper_common

std::size_t std::hash<keeper_common::Uuid>::operator()(
    const keeper_common::Uuid& uuid) const noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, uuid.bytes().data(), 8);
    std::memcpy(&low, uuid.bytes().data() + 8, 8);
    // Random v4 keys are already well mixed; folding the halves keeps every bit.
    return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ULL));
}
