#pragma once

// The built service for the load tests: started with temporary XDG folders in
// a scratch home, at the WARN log level, and waited for until it listens.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "support/host_client.hpp"
#include "support/testutil.hpp"

namespace bench_load {

/// The built mediakeeper on `home`, once its socket exists; nothing (with its
/// standard error printed) when it does not start within 30 s.
inline std::unique_ptr<testutil::Program> start_service(const std::filesystem::path& home) {
    const auto env = host_service::service_environment(home, {{"KEEPER_LOG", "warn"}});
    auto service = std::make_unique<testutil::Program>(
        testutil::built_program("mediakeeper/mediakeeper"), std::vector<std::string>{}, env, home);
    const auto socket = host_service::socket_in(home / "run");
    if (testutil::wait_until([&] { return std::filesystem::exists(socket); },
                             std::chrono::seconds(30)))
        return service;
    std::fprintf(stderr, "the service did not start: %s\n", service->err().c_str());
    return nullptr;
}

}  // namespace bench_load
