/*
 * Holds the one System of the process in a global: construction asserts none exists and sets it,
 * destruction stops the blocking pool and clears it.
 */
#include "common/actor/actor.hpp"

#include <cassert>

namespace keeper_common::actor {

namespace {
System* g_current = nullptr;
}

System::System(asio::io_context& io, std::size_t blocking_threads) : io_(io), pool_(blocking_threads) {
    assert(g_current == nullptr);
    g_current = this;
}

System::~System() {
    shutdown();
    g_current = nullptr;
}

System& System::current() {
    assert(g_current != nullptr);
    return *g_current;
}

bool System::exists() { return g_current != nullptr; }

void System::shutdown() { pool_.stop(); }

}  // namespace keeper_common::actor
