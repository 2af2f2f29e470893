// Memory of the running service while one host client has stopped reading
// with a Ping in flight and another makes many reference states on the same
// show. Starts the built mediakeeper with temporary XDG folders, fills the
// silent client's socket with states, has it send a Ping (whose reply then
// waits behind what the socket cannot take), and lets the other client add
// references of one video and change the video until STATES states have been
// published, reading every one. Prints the service's resident memory before
// and after the states and its peak, and whether the silent client was closed
// with the warning. The exit code is 1 when the working client missed a state
// or the service did not stop cleanly. Every wait is bounded.
//
//   cmake --build build/release --target bench_silent_client mediakeeper framegrabber
//   build/release/bench/load/bench_silent_client [STATES [DEPTH [SILENCE]]]
//
// DEPTH folders of 200 characters lie between the show's assets and the video:
// 14 by default (states of about 3 KB), 0 for ordinary ones (about 300 bytes).
// SILENCE is "ping" (the default), "idle" for a silent client that sends
// nothing, or "none" for one that never selects the show: the service's memory
// without a silent client, to compare.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "service.hpp"
#include "support/host_client.hpp"
#include "support/testutil.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* k_closing_text =
    "Closing connection: too much is waiting to be written to its client.";

std::string reference_uuid(unsigned n) {
    char text[40];
    std::snprintf(text, sizeof(text), "00000000-0000-4000-8000-%012x", n);
    return text;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
    const unsigned states = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 40'000;
    const int depth = argc > 2 ? std::atoi(argv[2]) : 14;
    const std::string silence = argc > 3 ? argv[3] : "ping";
    // A change of the video makes every reference ready again: one state each.
    const unsigned references = std::clamp(states, 1'100U, 4'000U);
    const unsigned remaining = states > references ? states - references : 0;
    const unsigned changes = (remaining + references - 1) / references;
    // About 300 kB of states or more, well beyond what a socket holds.
    constexpr unsigned k_before_ping = 1'000;

    testutil::ScratchDir scratch;
    const fs::path show = scratch.path() / "shows" / "Silent";
    fs::path folder = show / "Media" / "Assets";
    for (int i = 0; i < depth; ++i) folder /= std::string(200, static_cast<char>('a' + i % 26));
    fs::create_directories(folder);
    const fs::path original = scratch.path() / "clip.mp4";
    const fs::path video = folder / "clip.mp4";
    if (!host_service::make_video(original)) {
        std::fprintf(stderr, "ffmpeg could not make the test video\n");
        return 1;
    }
    fs::copy_file(original, video);

    const auto service = bench_load::start_service(scratch.path());
    if (!service) return 1;
    const fs::path socket = host_service::socket_in(scratch.path() / "run");
    auto resident = [&] { return testutil::process_status_kib(service->pid(), "VmRSS"); };

    host_service::HostClient silent(socket);
    host_service::HostClient host(socket);
    if ((silence != "none" &&
         !host_service::succeeded(silent.ask("start", host_service::start_request(show)))) ||
        !host_service::succeeded(host.ask("start", host_service::start_request(show)))) {
        std::fprintf(stderr, "Start failed\n");
        return 1;
    }
    const long before = resident();
    const auto started = Clock::now();

    unsigned published = 0;
    unsigned missed = 0;
    std::size_t state_bytes = 0;
    bool pinged = false;
    long at_ping = 0;
    auto add_range = [&](unsigned from, unsigned to) {
        for (unsigned n = from; n < to; ++n)
            host.send("add-" + std::to_string(n),
                      host_service::add_request(reference_uuid(n), video));
        for (unsigned n = from; n < to; ++n) {
            const auto reply = host.reply("add-" + std::to_string(n));
            const auto ready = host.notification(reference_uuid(n));
            if (!host_service::succeeded(reply) || !ready || !ready->has_ready()) ++missed;
            if (ready) state_bytes = ready->ByteSizeLong();
            ++published;
        }
    };
    // The first reference has its snapshot made; every later one is ready at once.
    add_range(0, 1);
    for (unsigned from = 1; from < references; from += 50) {
        if (from > k_before_ping && !pinged) {
            pinged = true;
            if (silence == "ping") {
                silent.send("ping", host_service::ping_request(1));
                if (!testutil::wait_until([&] { return silent.socket().unread_by_peer() == 0; },
                                          std::chrono::seconds(60))) {
                    std::fprintf(stderr, "the service did not read the Ping\n");
                    return 1;
                }
            }
            at_ping = resident();
        }
        add_range(from, std::min(from + 50, references));
    }
    for (unsigned change = 0; change < changes; ++change) {
        fs::copy_file(original, video, fs::copy_options::overwrite_existing);
        for (unsigned n = 0; n < references; ++n, ++published) {
            const auto update = host.notification();
            if (!update || !update->has_ready()) ++missed;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const long after = resident();
    const long peak = testutil::process_status_kib(service->pid(), "VmHWM");

    const auto log_dir = host_service::app_folder_in(scratch.path() / "state") / "Logs";
    const bool warned = testutil::wait_until(
        [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(log_dir, ec)) {
                if (testutil::read_file(e.path()).find(k_closing_text) != std::string::npos)
                    return true;
            }
            return false;
        },
        std::chrono::seconds(1));
    silent.socket().set_timeout(std::chrono::seconds(10));
    while (silent.socket().read_packet()) {
    }
    const bool ended = silent.socket().at_eof();

    service->signal(SIGTERM);
    const auto code = service->wait(std::chrono::seconds(30));

    std::printf("states: %u (%u references, %u changes of the video), %zu bytes each encoded\n",
                published, references, changes, state_bytes);
    std::printf(
        "service resident memory: %.1f MiB at start, %.1f MiB when the Ping goes, "
        "%.1f MiB after the states (growth %.1f MiB), peak %.1f MiB\n",
        mib(before), mib(at_ping), mib(after), mib(after - before), mib(peak));
    std::printf("silent client (%s) closed with the warning: %s; its stream ended: %s\n",
                silence.c_str(), warned ? "yes" : "no", ended ? "yes" : "no");
    std::printf("time for the states: %.1f s\n", seconds);

    const bool ok = missed == 0 && code == 0;
    if (!ok)
        std::printf("FAILED: %u states missed by the working client, service exit code %d\n",
                    missed, code.value_or(-1));
    return ok ? 0 : 1;
}
