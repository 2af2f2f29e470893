#include "mediakeeper/connection/v1/connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/logging.hpp"
#include "common/packet.hpp"

namespace mediakeeper {

// TEMPORARY: until the connection actor and the request dispatcher exist, a
// connection only reads packets and drops them until the client closes it.
void start_connection_v1(keeper_common::platform::SocketReadHalf reader,
                         keeper_common::platform::SocketWriteHalf writer) {
    auto executor = reader.get_executor();
    asio::co_spawn(
        executor,
        [](keeper_common::platform::SocketReadHalf r, keeper_common::platform::SocketWriteHalf w) -> asio::awaitable<void> {
            static const keeper_common::Logger log("mediakeeper::connection::v1::connection");
            while (auto packet = co_await keeper_common::read_packet(r)) {
                log.debug("Dropping packet.", keeper_common::kv("byte_count", packet->size()));
            }
            (void)w;
        }(std::move(reader), std::move(writer)),
        asio::detached);
}

}  // namespace mediakeeper
