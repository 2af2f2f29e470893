#pragma once

// Helpers for driving the generator in tests: the process id a stand-in
// renderer reports, killing a child and waiting until it has ended, and
// finding the children of this process by name.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace keeper_test {

/// The state letter of process `pid` from /proc ('Z' for a zombie), or 0 when
/// there is no such process.
inline char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

/// Kills `pid` and waits until it has ended (a zombie, since its parent, this
/// process, has not reaped it yet).
inline void kill_and_wait(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (true) {
        const char state = process_state(pid);
        if (state == 0 || state == 'Z') return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

/// The living children of this process whose command name is `name`.
inline std::vector<pid_t> children_named(const std::string& name) {
    std::vector<pid_t> found;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto pid_text = entry.path().filename().string();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        // Fields after the name: state, then the parent's id.
        std::string rest = line.substr(close + 2);
        const auto space = rest.find(' ');
        const char state = rest[0];
        const std::string ppid = rest.substr(space + 1, rest.find(' ', space + 1) - space - 1);
        if (comm == name.substr(0, 15) && ppid == self && state != 'Z') {
            found.push_back(static_cast<pid_t>(std::stol(pid_text)));
        }
    }
    return found;
}

}  // namespace keeper_test
