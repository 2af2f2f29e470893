#pragma once

#include <cstdint>
#include <vector>

namespace keeper_common {

/// An owned run of bytes: a packet payload or an encoded message.
using Bytes = std::vector<std::uint8_t>;

}  // namespace keeper_common
