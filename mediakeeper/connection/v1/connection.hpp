#pragma once

#include "common/platform/local_socket.hpp"

namespace mediakeeper {

/// The connection handler of protocol version 1: takes over both halves of a
/// connection whose handshake was accepted.
void start_connection_v1(keeper_common::platform::SocketReadHalf reader,
                         keeper_common::platform::SocketWriteHalf writer);

}  // namespace mediakeeper
