// Memory of the running service with many shows in use. Builds, once, SHOWS
// show directories of 100 distinct small pictures each, through the real
// service: 300 references per show (each picture referenced three times) and
// 60 transformations applied, and waits until every reference is final. Then
// it starts the service again on those shows (all of them opened at start-up
// from the configuration file) and lets CLIENTS threads of fresh clients open
// the shows round robin (connect, Start, read the list, close) for SECONDS.
// It prints the service's resident memory after start-up, its peak during the
// run (sampled, and the kernel's high-water mark), at the end of the run and
// after IDLE seconds without clients; the Start round trip (median and 95th
// percentile); and the service's CPU time during the run and the idle time.
// The exit code is 1 when a Start fails or lists other than the 300 final
// references. Nothing leaves the machine.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEEPER_BENCH=ON
//   cmake --build build/release --target bench_shows
//   build/release/bench/shows/bench_shows [--home DIR] [--service EXE] [--shows N]
//       [--clients C] [--seconds S] [--idle S]
//
// --home DIR keeps the built shows and the service's folders in DIR (built
// when DIR holds none yet), so that runs of two builds of the service
// (--service, a mediakeeper with its framegrabber beside it) can alternate on
// the same data; bench/shows/compare.sh does that. Without it a scratch folder
// is built and removed.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/host_client.hpp"
#include "support/testutil.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;
using Clock = std::chrono::steady_clock;

constexpr unsigned k_pictures = 100;
constexpr unsigned k_references = 300;
constexpr unsigned k_transformations = 60;

struct Settings {
    std::optional<fs::path> home;
    fs::path service = testutil::built_program("mediakeeper/mediakeeper");
    unsigned shows = 20;
    unsigned clients = 4;
    double seconds = 60;
    double idle = 10;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_shows [--home DIR] [--service EXE] [--shows N] [--clients C] "
                 "[--seconds S] [--idle S]\n");
    std::exit(2);
}

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) usage();
        const std::string value = argv[++i];
        if (flag == "--home") {
            s.home = fs::absolute(value);
        } else if (flag == "--service") {
            s.service = fs::absolute(value);
        } else if (flag == "--shows") {
            s.shows = static_cast<unsigned>(std::stoul(value));
        } else if (flag == "--clients") {
            s.clients = static_cast<unsigned>(std::stoul(value));
        } else if (flag == "--seconds") {
            s.seconds = std::stod(value);
        } else if (flag == "--idle") {
            s.idle = std::stod(value);
        } else {
            usage();
        }
    }
    if (s.shows == 0 || s.clients == 0) usage();
    return s;
}

// The reference uuid of show `show`'s n-th reference.
std::string reference_uuid(unsigned show, unsigned n) {
    char text[40];
    std::snprintf(text, sizeof(text), "%08x-0000-4000-8000-%012x", show, n);
    return text;
}

fs::path show_folder(const fs::path& home, unsigned show) {
    char name[32];
    std::snprintf(name, sizeof(name), "show-%02u", show);
    return home / "shows" / name;
}

fs::path picture(const fs::path& folder, unsigned n) {
    char name[32];
    std::snprintf(name, sizeof(name), "pic-%03u.jpg", n + 1);
    return folder / name;
}

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// The running service on `home`'s folders, up and listening.
std::unique_ptr<testutil::Program> start_service(const Settings& s, const fs::path& home) {
    const auto env = host_service::service_environment(home, {{"KEEPER_LOG", "warn"}});
    auto service = std::make_unique<testutil::Program>(s.service, std::vector<std::string>{},
                                                       env, home);
    const fs::path socket = host_service::socket_in(home / "run");
    const bool up = testutil::wait_until(
        [&] {
            try {
                host_service::HostClient probe(socket);
                return true;
            } catch (const std::runtime_error&) {
                return false;
            }
        },
        std::chrono::seconds(60));
    if (!up) {
        std::fprintf(stderr, "the service did not start: %s\n", service->err().c_str());
        return nullptr;
    }
    return service;
}

bool stop_service(testutil::Program& service) {
    service.signal(SIGTERM);
    const auto code = service.wait(std::chrono::seconds(60));
    if (code != 0) {
        std::fprintf(stderr, "the service ended with %d: %s\n", code.value_or(-1),
                     service.err().c_str());
        return false;
    }
    return true;
}

bool all_final(const std::vector<ws::ReferenceUpdate>& references) {
    return references.size() == k_references &&
           std::none_of(references.begin(), references.end(),
                        [](const auto& update) { return update.has_pending(); });
}

// Adds the references and transformations of one show; false on a failed
// request.
bool fill_show(const fs::path& socket, const fs::path& show, unsigned index) {
    const fs::path assets = show / "Media" / "Assets";
    host_service::HostClient host(socket);
    if (!host_service::succeeded(host.ask("start", host_service::start_request(show))))
        return false;
    for (unsigned n = 0; n < k_references; ++n) {
        const auto add =
            host_service::add_request(reference_uuid(index, n), picture(assets, n % k_pictures));
        if (!host_service::succeeded(host.ask("add-" + std::to_string(n), add))) return false;
    }
    for (unsigned n = 0; n < k_transformations; ++n) {
        const auto apply = [&](ws::RequestEnvelope& e) {
            auto* request = e.mutable_apply_transformation();
            request->set_uuid(reference_uuid(index, n));
            request->mutable_transformation()->set_width(48 + n);
            request->mutable_transformation()->set_height(36);
            request->mutable_transformation()->set_rotation(static_cast<int>(n % 4) * 90);
        };
        if (!host_service::succeeded(host.ask("apply-" + std::to_string(n), apply))) return false;
    }
    return true;
}

// Builds the shows in `home` through the service, unless they are built.
bool build_shows(const Settings& s, const fs::path& home) {
    const fs::path marker = home / ("built-" + std::to_string(s.shows));
    if (fs::exists(marker)) return true;
    const fs::path pictures = home / "pictures";
    fs::create_directories(pictures);
    // 100 frames of a moving test pattern: 100 distinct small pictures.
    if (!host_service::run_ffmpeg("testsrc=size=160x120:rate=25",
                                  "-frames:v " + std::to_string(k_pictures),
                                  pictures / "pic-%03d.jpg")) {
        std::fprintf(stderr, "ffmpeg could not make the pictures\n");
        return false;
    }
    for (unsigned i = 0; i < s.shows; ++i) {
        const fs::path assets = show_folder(home, i) / "Media" / "Assets";
        fs::create_directories(assets);
        for (unsigned n = 0; n < k_pictures; ++n)
            fs::copy_file(picture(pictures, n), picture(assets, n),
                          fs::copy_options::overwrite_existing);
    }

    std::printf("building %u shows ...\n", s.shows);
    std::fflush(stdout);
    auto service = start_service(s, home);
    if (!service) return false;
    const fs::path socket = host_service::socket_in(home / "run");
    const auto started = Clock::now();
    std::atomic<unsigned> failures{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < s.shows; ++i) {
        threads.emplace_back([&, i] {
            if (!fill_show(socket, show_folder(home, i), i)) ++failures;
        });
    }
    for (auto& t : threads) t.join();
    if (failures != 0) {
        std::fprintf(stderr, "%u shows could not be filled\n", failures.load());
        return false;
    }
    std::size_t ready = 0;
    std::size_t failed = 0;
    for (unsigned i = 0; i < s.shows; ++i) {
        std::optional<std::vector<ws::ReferenceUpdate>> last;
        const bool settled = testutil::wait_until(
            [&] {
                last = host_service::listed_references(socket, show_folder(home, i));
                return last && all_final(*last);
            },
            std::chrono::minutes(20));
        if (!settled) {
            std::fprintf(stderr, "show %u did not settle\n", i);
            return false;
        }
        for (const auto& update : *last) {
            ready += update.has_ready() ? 1 : 0;
            failed += update.has_failed() ? 1 : 0;
        }
    }
    std::printf("built in %.1f s: %zu references ready, %zu failed\n",
                std::chrono::duration<double>(Clock::now() - started).count(), ready, failed);
    if (!stop_service(*service)) return false;
    testutil::write_file(marker, "");
    return true;
}

int run(const Settings& s, const fs::path& home) {
    if (!build_shows(s, home)) return 1;
    auto service = start_service(s, home);
    if (!service) return 1;
    const pid_t pid = service->pid();
    const fs::path socket = host_service::socket_in(home / "run");

    // The first Start waits for every saved show to be opened.
    if (!host_service::listed_references(socket, show_folder(home, 0))) {
        std::fprintf(stderr, "the first Start failed\n");
        return 1;
    }
    const long rss_start = testutil::process_status_kib(pid, "VmRSS");

    std::atomic<bool> running{true};
    std::atomic<long> rss_peak{rss_start};
    std::thread sampler([&] {
        while (running) {
            const long rss = testutil::process_status_kib(pid, "VmRSS");
            if (rss > rss_peak) rss_peak = rss;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    std::mutex mutex;
    std::vector<double> start_ms;
    std::atomic<unsigned> next{0};
    std::atomic<unsigned> failures{0};
    const auto cpu_before = testutil::process_cpu_time(pid);
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(s.seconds));
    // Counts a failed Start; the first few are shown.
    const auto failed = [&](const fs::path& show, const std::string& why) {
        if (failures++ < 5)
            std::fprintf(stderr, "Start of %s failed: %s\n", show.filename().c_str(), why.c_str());
    };
    std::vector<std::thread> clients;
    for (unsigned c = 0; c < s.clients; ++c) {
        clients.emplace_back([&] {
            std::vector<double> mine;
            while (Clock::now() < deadline) {
                const fs::path show = show_folder(home, next++ % s.shows);
                try {
                    host_service::HostClient host(socket);
                    const auto t0 = Clock::now();
                    const auto reply = host.ask("start", host_service::start_request(show));
                    mine.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                    if (!host_service::succeeded(reply)) {
                        failed(show, reply ? reply->failure().error_message() : "no reply");
                        continue;
                    }
                    const auto& references = reply->success().start().references();
                    if (!all_final({references.begin(), references.end()}))
                        failed(show, std::to_string(references.size()) +
                                         " references listed, or some pending");
                } catch (const std::runtime_error& e) {
                    failed(show, e.what());
                }
            }
            std::lock_guard lock(mutex);
            start_ms.insert(start_ms.end(), mine.begin(), mine.end());
        });
    }
    for (auto& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const auto cpu_run = testutil::process_cpu_time(pid);
    running = false;
    sampler.join();
    const long rss_end = testutil::process_status_kib(pid, "VmRSS");
    const long hwm = testutil::process_status_kib(pid, "VmHWM");
    const long threads = testutil::process_status_kib(pid, "Threads");

    std::this_thread::sleep_for(std::chrono::duration<double>(s.idle));
    const long rss_idle = testutil::process_status_kib(pid, "VmRSS");
    const auto cpu_idle = testutil::process_cpu_time(pid);
    const bool stopped = stop_service(*service);

    std::printf("shows: %u x %u references (%u pictures, %u transformations), clients: %u, "
                "run: %.1f s\n",
                s.shows, k_references, k_pictures, k_transformations, s.clients, seconds);
    std::printf("Start: %zu requests, median %.2f ms, p95 %.2f ms, failures %u\n",
                start_ms.size(), percentile(start_ms, 0.5), percentile(start_ms, 0.95),
                failures.load());
    std::printf("service RSS: start %.1f MB, peak %.1f MB (high-water mark %.1f MB), end %.1f MB, "
                "after %.0f s idle %.1f MB; threads %ld\n",
                mb(rss_start), mb(rss_peak), mb(hwm), mb(rss_end), s.idle, mb(rss_idle), threads);
    const double cpu_seconds =
        (cpu_run.user - cpu_before.user) + (cpu_run.system - cpu_before.system);
    std::printf("service CPU: run %.2f s (user %.2f, system %.2f; %.2f ms a Start), idle %.2f s\n",
                cpu_seconds, cpu_run.user - cpu_before.user, cpu_run.system - cpu_before.system,
                start_ms.empty() ? 0.0 : 1000.0 * cpu_seconds / static_cast<double>(start_ms.size()),
                (cpu_idle.user - cpu_run.user) + (cpu_idle.system - cpu_run.system));
    const bool ok = failures == 0 && !start_ms.empty() && stopped;
    if (!ok) std::printf("FAILED\n");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    if (settings.home) {
        fs::create_directories(*settings.home);
        return run(settings, fs::canonical(*settings.home));
    }
    testutil::ScratchDir scratch;
    return run(settings, scratch.path());
}
