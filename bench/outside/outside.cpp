// Stress of the media files outside the show directories: whether, once the
// service is quiet, every reference is true to its file after the files went
// through deletions, renames away and back and overwrites while the service
// rendered them.
//
// Starts the built mediakeeper (and with it framegrabber) with temporary XDG
// folders at the WARN log level, opens SHOWS shows (2) and lays out FILES
// files (12) outside them, videos and pictures of known sizes, every other one
// missing at first and some of those without their folder. Every show gets a
// reference to every file, and a second one with a transformation to every
// third file. Then, for SECONDS (120), one file at a time is chosen at random
// every PAUSE milliseconds (150) and overwritten in place, replaced by a
// rename, deleted, renamed away (and back at its next turn), or its folder
// removed or moved away (and back, perhaps changed meanwhile); now and then a
// show gets one more reference to a file as it stands. With RESTARTS, the
// service is stopped that many times during the run, a few steps are taken
// while it is down, and it is started again. At the end every file is put
// back with a content other than its last one, and each show is listed until
// every reference is ready with its file's size, or nothing has changed for
// 30 s. Prints the steps taken, the time until the references were true to
// their files, the ones that are not, and the ERROR lines of the service's
// log by message. The exit code is 1 when a reference is left untrue to its
// file, a request fails, or the service does not start or stop cleanly.
// Nothing leaves the machine.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEEPER_BENCH=ON
//   cmake --build build/release --target bench_outside mediakeeper framegrabber
//   build/release/bench/outside/bench_outside [--files N] [--shows S] [--seconds S]
//       [--pause MS] [--restarts R] [--seed N]

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../load/service.hpp"
#include "support/outside_churn.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Settings {
    unsigned files = 12;
    unsigned shows = 2;
    double seconds = 120;
    unsigned pause_ms = 150;
    unsigned restarts = 0;
    unsigned seed = std::random_device{}();
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_outside [--files N] [--shows S] [--seconds S] [--pause MS] "
                 "[--restarts R] [--seed N]\n");
    std::exit(2);
}

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) usage();
        const std::string value = argv[++i];
        if (flag == "--files") {
            s.files = static_cast<unsigned>(std::stoul(value));
        } else if (flag == "--shows") {
            s.shows = static_cast<unsigned>(std::stoul(value));
        } else if (flag == "--seconds") {
            s.seconds = std::stod(value);
        } else if (flag == "--pause") {
            s.pause_ms = static_cast<unsigned>(std::stoul(value));
        } else if (flag == "--restarts") {
            s.restarts = static_cast<unsigned>(std::stoul(value));
        } else if (flag == "--seed") {
            s.seed = static_cast<unsigned>(std::stoul(value));
        } else {
            usage();
        }
    }
    if (s.files == 0 || s.shows == 0) usage();
    return s;
}

// The service on `home`, once a host client can connect to it.
std::unique_ptr<testutil::Program> start_service(const fs::path& home) {
    auto service = bench_load::start_service(home);
    if (!service) return nullptr;
    const fs::path socket = host_service::socket_in(home / "run");
    const bool up = testutil::wait_until([&] {
        try {
            host_service::HostClient probe(socket);
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    });
    if (up) return service;
    std::fprintf(stderr, "the service does not answer: %s\n", service->err().c_str());
    return nullptr;
}

bool stop_service(testutil::Program& service) {
    service.signal(SIGTERM);
    const auto code = service.wait(60s);
    if (code == 0) return true;
    std::fprintf(stderr, "the service ended with %d: %s\n", code.value_or(-1),
                 service.err().c_str());
    return false;
}

// The ERROR lines of the service's logs in `home`, counted by message.
std::map<std::string, std::size_t> error_lines(const fs::path& home) {
    std::map<std::string, std::size_t> counts;
    std::error_code ec;
    const fs::path logs = home / "state" / "Quillmarsh" / "Orvalis" / "Logs";
    for (const auto& entry : fs::directory_iterator(logs, ec)) {
        if (!entry.path().filename().string().starts_with("mediakeeper.")) continue;
        std::istringstream lines(testutil::read_file(entry.path()));
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find(" ERROR ");
            if (at == std::string::npos) continue;
            // "target: message fields": the message up to its first field.
            std::string message = line.substr(at + 7);
            if (const auto eq = message.find('='); eq != std::string::npos) {
                message = message.substr(0, message.rfind(' ', eq));
            }
            ++counts[message];
        }
    }
    return counts;
}

int run(const Settings& s, const fs::path& home) {
    std::printf("files: %u, shows: %u, run: %.0f s, a step every %u ms, restarts: %u, seed %u\n",
                s.files, s.shows, s.seconds, s.pause_ms, s.restarts, s.seed);
    outside_churn::Churn churn(home / "outside", outside_churn::make_media(home / "variants"),
                               s.files, s.seed);
    churn.lay_out();
    std::vector<fs::path> shows;
    for (unsigned i = 0; i < s.shows; ++i) {
        shows.push_back(home / "shows" / ("show-" + std::to_string(i)));
        fs::create_directories(shows.back() / "Media" / "Assets");
    }
    auto service = start_service(home);
    if (!service) return 1;
    const fs::path socket = host_service::socket_in(home / "run");

    // The references of each show.
    std::vector<std::vector<outside_churn::Reference>> references(s.shows);
    const auto add = [&](unsigned show, std::size_t file, bool transformed) {
        try {
            host_service::HostClient host(socket);
            if (!host_service::succeeded(
                    host.ask("start", host_service::start_request(shows[show]))))
                return false;
            auto added = outside_churn::add_reference(host, churn, file, transformed);
            if (added) references[show].push_back(*added);
            return added.has_value();
        } catch (const std::runtime_error&) {
            return false;
        }
    };
    for (unsigned show = 0; show < s.shows; ++show) {
        for (std::size_t i = 0; i < s.files; ++i) {
            if (!add(show, i, false) || (i % 3 == 0 && !add(show, i, true))) {
                std::fprintf(stderr, "a reference could not be added\n");
                return 1;
            }
        }
    }

    std::map<std::string, std::size_t> steps;
    std::size_t added_later = 0;
    std::mt19937 random(s.seed + 1);
    const auto step = [&] {
        // "overwrote clip3.mp4": counted by what was done.
        const std::string done = churn.step();
        ++steps[done.substr(0, done.rfind(' '))];
    };
    const auto started = Clock::now();
    const auto length =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
    unsigned restarted = 0;
    while (Clock::now() - started < length) {
        step();
        if (churn.chance(10)) {
            const auto show = std::uniform_int_distribution<unsigned>(0, s.shows - 1)(random);
            const auto file = std::uniform_int_distribution<std::size_t>(0, s.files - 1)(random);
            if (!add(show, file, false)) {
                std::fprintf(stderr, "a reference could not be added\n");
                return 1;
            }
            ++added_later;
        }
        if (restarted < s.restarts &&
            Clock::now() - started >= length * (restarted + 1) / (s.restarts + 1)) {
            ++restarted;
            if (!stop_service(*service)) return 1;
            for (int i = 0; i < 5; ++i) step();
            service = start_service(home);
            if (!service) return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(s.pause_ms));
    }
    churn.settle();
    const auto settled = Clock::now();

    std::size_t total = 0;
    std::size_t untrue = 0;
    for (unsigned show = 0; show < s.shows; ++show) {
        const auto lines = outside_churn::wait_until_true(socket, shows[show], references[show],
                                                          churn, 30s, 20min);
        total += references[show].size();
        untrue += lines.size();
        for (const auto& line : lines) std::printf("  show-%u: %s\n", show, line.c_str());
    }
    const double seconds_to_true = std::chrono::duration<double>(Clock::now() - settled).count();

    std::size_t all_steps = 0;
    for (const auto& [kind, count] : steps) all_steps += count;
    std::printf("steps: %zu (", all_steps);
    bool first = true;
    for (const auto& [kind, count] : steps) {
        std::printf("%s%s %zu", first ? "" : ", ", kind.c_str(), count);
        first = false;
    }
    std::printf("); references: %zu (%zu added during the run)\n", total, added_later);
    if (untrue == 0) {
        std::printf("every reference true to its file %.1f s after the last change\n",
                    seconds_to_true);
    } else {
        std::printf("%zu references not true to their file, %.1f s after the last change\n", untrue,
                    seconds_to_true);
    }
    std::printf("service ERROR lines:\n");
    for (const auto& [message, count] : error_lines(home))
        std::printf("  %6zu  %s\n", count, message.c_str());
    const bool stopped = stop_service(*service);
    const bool ok = untrue == 0 && stopped;
    if (!ok) std::printf("FAILED\n");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    testutil::ScratchDir scratch;
    return run(settings, scratch.path());
}
