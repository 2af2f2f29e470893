// Memory of the running service over a long run: whether its resident memory
// levels off whatever the clients do, or grows with the work done. Starts the
// built mediakeeper (and with it framegrabber) with temporary XDG folders at
// the WARN log level, runs one of four loads, samples the service's resident
// memory (VmRSS) and prints it over time, split into the main thread's heap,
// other anonymous memory (other threads' heaps, stacks, large blocks) and
// mapped files, then its peak, its slope in MB per minute over the whole run
// and over its last half (a least-squares line through the samples), and the
// CPU time the service spent (framegrabber's not included).
// Nothing leaves the machine.
//
//   mixed      Every kind of client and file change (see mixed.hpp) on SHOWS
//              shows (20) of four small videos, two pictures and a sound
//              each, for MINUTES (8): CLIENTS working clients (10) that read
//              everything and make every kind of request, bad ones included
//              (the references they keep pile up, about 70 a minute in all);
//              a client every two seconds that leaves with replies owed; two
//              clients at a time that read nothing for 90 s; and a change to
//              the media files every two seconds (overwrite, rename and back,
//              delete and restore, a picture turned into a sound and back).
//   cycles     One show of 100 references whose snapshots are all rendered,
//              then COUNT (20000) connect, Start, close cycles, one at a time;
//              prints the memory every tenth of the cycles and what they added.
//   shows      One client moving among SHOWS shows for MINUTES (3), with no
//              other request.
//   vanishing  COUNT (300) clients, from four threads, that select a show,
//              send eight pings and close without reading, while the show
//              publishes (a video of its 20 references overwritten twice a
//              second, a client reading the notifications). Prints how many
//              of their connections the service holds 3 s after the last one
//              left and its memory and open descriptors then, against before
//              the clients.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEEPER_BENCH=ON
//   cmake --build build/release --target bench_memory mediakeeper framegrabber
//   build/release/bench/load/bench_memory mixed|cycles|shows|vanishing [--minutes M]
//       [--count N] [--clients C] [--shows S] [--service EXE] [--sample S]
//
// --service runs another build of the service (a mediakeeper with its
// framegrabber beside it), to compare two builds on the same load; --sample
// sets the seconds between two samples (5). The exit code is 1 when the
// service does not start, a request fails or the service does not stop with
// exit code 0.

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mixed.hpp"
#include "support/host_client.hpp"
#include "support/testutil.hpp"

namespace {

using namespace bench_load;

struct Settings {
    std::string mode;
    double minutes = 0;
    unsigned count = 20000;
    unsigned clients = 10;
    unsigned shows = 20;
    double sample_seconds = 5;
    fs::path service = testutil::built_program("mediakeeper/mediakeeper");
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_memory mixed|cycles|shows|vanishing [--minutes M] [--count N] "
                 "[--clients C] [--shows S] [--service EXE] [--sample S]\n");
    std::exit(2);
}

Settings parse(int argc, char** argv) {
    if (argc < 2) usage();
    Settings settings;
    settings.mode = argv[1];
    if (settings.mode != "mixed" && settings.mode != "cycles" && settings.mode != "shows" &&
        settings.mode != "vanishing")
        usage();
    settings.minutes = settings.mode == "mixed" ? 8 : 3;
    settings.count = settings.mode == "vanishing" ? 300 : 20000;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--minutes") {
            settings.minutes = std::stod(value);
        } else if (flag == "--count") {
            settings.count = static_cast<unsigned>(std::stoul(value));
        } else if (flag == "--clients") {
            settings.clients = static_cast<unsigned>(std::stoul(value));
        } else if (flag == "--shows") {
            settings.shows = static_cast<unsigned>(std::stoul(value));
        } else if (flag == "--service") {
            settings.service = fs::absolute(value);
        } else if (flag == "--sample") {
            settings.sample_seconds = std::stod(value);
        } else {
            usage();
        }
    }
    return settings;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// Where the service's resident memory lies, in KiB: the main thread's heap,
// other anonymous memory (the heaps of other threads, their stacks, large
// blocks) and mapped files, from its /proc smaps.
struct RssByKind {
    long heap = 0;
    long anonymous = 0;
    long files = 0;
};

RssByKind rss_by_kind(pid_t pid) {
    const std::string smaps = testutil::read_file("/proc/" + std::to_string(pid) + "/smaps");
    RssByKind kinds;
    long* current = nullptr;
    std::size_t at = 0;
    while (at < smaps.size()) {
        const auto end = std::min(smaps.find('\n', at), smaps.size());
        const std::string line = smaps.substr(at, end - at);
        at = end + 1;
        if (line.starts_with("Rss:")) {
            if (current != nullptr) *current += std::strtol(line.c_str() + 4, nullptr, 10);
            continue;
        }
        // A mapping's first line: address range, permissions, offset, device,
        // inode and its name, if any.
        const auto dash = line.find('-');
        if (dash == std::string::npos || dash == 0 || line.find(':') < dash) continue;
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, name;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, name);
        if (name == "[heap]") {
            current = &kinds.heap;
        } else if (name.empty() || name.starts_with("[")) {
            current = &kinds.anonymous;
        } else {
            current = &kinds.files;
        }
    }
    return kinds;
}

// The service's resident memory, sampled on a thread of its own.
class RssSampler {
  public:
    RssSampler(pid_t pid, double seconds) : pid_(pid), period_(seconds) {}
    ~RssSampler() { stop(); }

    void start() {
        started_ = Clock::now();
        cpu_started_ = testutil::process_cpu_time(pid_);
        thread_ = std::thread([this] {
            while (!stopping_) {
                sample();
                const auto next = Clock::now() + std::chrono::duration<double>(period_);
                while (!stopping_ && Clock::now() < next)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }

    void stop() {
        if (!thread_.joinable()) return;
        stopping_ = true;
        thread_.join();
        sample();
        cpu_stopped_ = testutil::process_cpu_time(pid_);
    }

    // Prints every sample, the peak and the slopes.
    void report() const {
        std::printf("%8s  %8s  %9s  %9s  %8s\n", "minute", "RSS MB", "main heap", "other anon",
                    "files");
        for (std::size_t i = 0; i < samples_.size(); ++i) {
            std::printf("%8.2f  %8.1f  %9.1f  %10.1f  %8.1f\n", samples_[i].first,
                        mib(samples_[i].second), mib(kinds_[i].heap), mib(kinds_[i].anonymous),
                        mib(kinds_[i].files));
        }
        if (samples_.empty()) return;
        long peak = 0;
        for (const auto& sample : samples_) peak = std::max(peak, sample.second);
        const double end = samples_.back().first;
        std::printf("RSS: start %.1f MB, end %.1f MB, peak %.1f MB (high-water mark %.1f MB)\n",
                    mib(samples_.front().second), mib(samples_.back().second), mib(peak),
                    mib(high_water_));
        std::printf("slope: whole run %+.2f MB/min, last half %+.2f MB/min\n", slope(0),
                    slope(end / 2));
        const double user = cpu_stopped_.user - cpu_started_.user;
        const double system = cpu_stopped_.system - cpu_started_.system;
        std::printf("service CPU: %.1f s user, %.1f s system (%.1f%% of one core)\n", user, system,
                    end > 0 ? 100 * (user + system) / (end * 60) : 0.0);
    }

    [[nodiscard]] long last_kib() const { return samples_.empty() ? 0 : samples_.back().second; }

  private:
    void sample() {
        const long kib = testutil::process_status_kib(pid_, "VmRSS");
        const long hwm = testutil::process_status_kib(pid_, "VmHWM");
        const double minute = std::chrono::duration<double>(Clock::now() - started_).count() / 60;
        const RssByKind kinds = rss_by_kind(pid_);
        std::lock_guard lock(mutex_);
        if (kib > 0) {
            samples_.emplace_back(minute, kib);
            kinds_.push_back(kinds);
        }
        high_water_ = std::max(high_water_, hwm);
    }

    // The least-squares slope, in MB per minute, of the samples from `from` on.
    [[nodiscard]] double slope(double from) const {
        double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (const auto& [minute, kib] : samples_) {
            if (minute < from) continue;
            const double y = mib(kib);
            n += 1;
            sx += minute;
            sy += y;
            sxx += minute * minute;
            sxy += minute * y;
        }
        const double d = n * sxx - sx * sx;
        return n < 2 || d == 0 ? 0 : (n * sxy - sx * sy) / d;
    }

    pid_t pid_;
    double period_;
    Clock::time_point started_;
    testutil::CpuTime cpu_started_;
    testutil::CpuTime cpu_stopped_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::pair<double, long>> samples_;
    std::vector<RssByKind> kinds_;
    long high_water_ = 0;
};

bool run_mixed(const Settings& settings, const fs::path& home, const fs::path& socket,
               const Media& media, RssSampler& sampler) {
    const auto shows = make_shows(home, settings.shows, media, true);
    std::atomic<bool> stop{false};
    MixedCounts counts;
    sampler.start();
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < settings.clients; ++c) {
        threads.emplace_back(working_client, std::cref(socket), std::cref(shows), std::cref(media),
                             c, std::cref(stop), std::ref(counts));
    }
    threads.emplace_back(vanishing_clients, std::cref(socket), std::cref(shows), std::cref(stop),
                         std::ref(counts));
    threads.emplace_back(silent_clients, std::cref(socket), std::cref(shows), std::cref(stop),
                         std::ref(counts));
    threads.emplace_back(churn_files, std::cref(shows), std::cref(media), std::cref(stop),
                         std::ref(counts));
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.minutes * 60));
    stop = true;
    for (auto& t : threads) t.join();
    sampler.stop();
    sampler.report();
    std::printf(
        "mixed: %u working clients on %u shows for %.1f min: %lu requests (%lu answered with "
        "an error code), %lu references kept (%.0f a minute); %lu vanishing clients, %lu silent "
        "clients, %lu file changes; %u failures\n",
        settings.clients, settings.shows, settings.minutes, counts.requests.load(),
        counts.error_replies.load(), counts.kept.load(),
        static_cast<double>(counts.kept.load()) / settings.minutes, counts.vanished.load(),
        counts.silent.load(), counts.file_changes.load(), counts.failures.load());
    return counts.failures == 0;
}

bool run_cycles(const Settings& settings, const fs::path& home, const fs::path& socket,
                const Media& media, pid_t pid, RssSampler& sampler) {
    const auto shows = make_shows(home, 1, media, false);
    const fs::path& show = shows.front();
    constexpr int k_references = 100;
    std::mt19937_64 random(99);
    {
        ReadingClient client(socket);
        if (!client.succeeds(host_service::start_request(show))) return false;
        for (int n = 0; n < k_references; ++n) {
            if (!client.succeeds(host_service::add_request(new_uuid(random),
                                                           video_of(show, n % k_videos_per_show))))
                return false;
        }
    }
    // Idle: every snapshot rendered, so the show publishes nothing more.
    const bool settled = testutil::wait_until(
        [&] {
            HostClient host(socket);
            auto listed = host.ask("list", host_service::start_request(show));
            if (!listed || !listed->has_success()) return false;
            const auto& references = listed->success().start().references();
            return references.size() == k_references &&
                   std::none_of(references.begin(), references.end(),
                                [](const auto& u) { return u.has_pending(); });
        },
        std::chrono::minutes(5),
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); });
    if (!settled) {
        std::fprintf(stderr, "the show's snapshots were not all rendered\n");
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    sampler.start();
    const long before = testutil::process_status_kib(pid, "VmRSS");
    unsigned failures = 0;
    const auto started = Clock::now();
    for (unsigned cycle = 1; cycle <= settings.count; ++cycle) {
        try {
            HostClient host(socket);
            auto reply = host.ask("start", host_service::start_request(show));
            if (!reply || !reply->has_success() ||
                reply->success().start().references_size() != k_references)
                ++failures;
        } catch (const std::exception&) {
            ++failures;
        }
        if (cycle % std::max(1u, settings.count / 10) == 0) {
            std::printf("after %6u cycles: RSS %.1f MB\n", cycle,
                        mib(testutil::process_status_kib(pid, "VmRSS")));
            std::fflush(stdout);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Connections that closed last are gone once the service has read their end.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after = testutil::process_status_kib(pid, "VmRSS");
    sampler.stop();
    sampler.report();
    std::printf(
        "cycles: %u connect/Start/close cycles on an idle show of %d references in %.1f s: "
        "RSS %.1f -> %.1f MB, added %+.1f MB (%.2f KB a cycle), %u failures\n",
        settings.count, k_references, seconds, mib(before), mib(after), mib(after - before),
        static_cast<double>(after - before) / settings.count, failures);
    return failures == 0;
}

bool run_shows(const Settings& settings, const fs::path& home, const fs::path& socket,
               const Media& media, RssSampler& sampler) {
    const auto shows = make_shows(home, settings.shows, media, false);
    sampler.start();
    unsigned failures = 0;
    unsigned long changes = 0;
    {
        ReadingClient client(socket);
        if (!client.succeeds(host_service::start_request(shows.front()))) return false;
        const auto until = Clock::now() + std::chrono::duration<double>(settings.minutes * 60);
        for (std::size_t next = 1; Clock::now() < until; ++next, ++changes) {
            if (!client.succeeds(change_request(shows[next % shows.size()]))) ++failures;
        }
    }
    sampler.stop();
    sampler.report();
    std::printf("shows: %lu show changes among %u shows in %.1f min, %u failures\n", changes,
                settings.shows, settings.minutes, failures);
    return failures == 0;
}

// Clients that select a show, send eight pings and close without reading,
// `settings.count` of them from four threads, while the show publishes: a
// reading client stays on it and one of its four videos, referenced five times
// each, is overwritten twice a second.
bool run_vanishing(const Settings& settings, const fs::path& home, const fs::path& socket,
                   const Media& media, pid_t pid, RssSampler& sampler) {
    const auto shows = make_shows(home, 1, media, false);
    const fs::path& show = shows.front();
    std::mt19937_64 random(77);
    ReadingClient reader(socket);
    if (!reader.succeeds(host_service::start_request(show))) return false;
    for (int n = 0; n < 20; ++n) {
        if (!reader.succeeds(
                host_service::add_request(new_uuid(random), video_of(show, n % k_videos_per_show))))
            return false;
    }
    std::atomic<bool> stop{false};
    std::atomic<unsigned> failures{0};
    std::atomic<unsigned long> changes{0};
    std::thread churn([&] {
        for (int n = 0; !stop; ++n) {
            std::error_code ec;
            fs::copy_file(media.video, video_of(show, n % k_videos_per_show),
                          fs::copy_options::overwrite_existing, ec);
            if (!ec) ++changes;
            sleep_unless_stopped(std::chrono::milliseconds(500), stop);
        }
    });
    std::thread reading([&] {
        while (!stop) {
            if (!reader.pause(std::chrono::milliseconds(200))) {
                ++failures;
                return;
            }
        }
    });
    // The notifications flow for a while before the clients come.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    sampler.start();
    const auto sockets = [&] { return testutil::open_descriptors(pid, "socket:"); };
    const long rss_before = testutil::process_status_kib(pid, "VmRSS");
    const std::size_t fds_before = testutil::open_descriptors(pid);
    const std::size_t sockets_before = sockets();

    std::string pings;
    for (int i = 0; i < 8; ++i)
        pings += host_service::request_packet("ping-" + std::to_string(i),
                                              host_service::ping_request(i));
    std::atomic<unsigned> next{0};
    std::atomic<unsigned> left{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            while (next++ < settings.count) {
                try {
                    HostClient client(socket);
                    if (!host_service::succeeded(
                            client.ask("start", host_service::start_request(show))) ||
                        !client.socket().write_all(pings)) {
                        ++failures;
                        continue;
                    }
                    ++left;
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    const auto last_left = Clock::now();
    // When the service held none of their connections any more.
    const bool all_ended =
        testutil::wait_until([&] { return sockets() <= sockets_before; }, std::chrono::seconds(60));
    const double ended_after = std::chrono::duration<double>(Clock::now() - last_left).count();
    std::this_thread::sleep_until(last_left + std::chrono::seconds(3));
    const long rss_after = testutil::process_status_kib(pid, "VmRSS");
    const std::size_t fds_after = testutil::open_descriptors(pid);
    const std::size_t sockets_after = sockets();
    stop = true;
    churn.join();
    reading.join();
    sampler.stop();
    sampler.report();
    std::printf(
        "vanishing: %u clients sent 8 pings each and closed without reading, while %lu "
        "file changes made the show publish; %u failures\n",
        left.load(), changes.load(), failures.load());
    std::printf(
        "3 s after the last one: %zu of their connections held; RSS %.1f -> %.1f MB "
        "(%+.1f MB, bound 8 MB); open descriptors %zu -> %zu (%+ld, bound 5)\n",
        sockets_after > sockets_before ? sockets_after - sockets_before : 0, mib(rss_before),
        mib(rss_after), mib(rss_after - rss_before), fds_before, fds_after,
        static_cast<long>(fds_after) - static_cast<long>(fds_before));
    if (all_ended) {
        std::printf("none of their connections held %.2f s after the last one left\n", ended_after);
    } else {
        std::printf("%zu of their connections still held 60 s after the last one left\n",
                    sockets() - sockets_before);
    }
    return failures == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    testutil::ScratchDir scratch;
    const fs::path home = scratch.path();
    Media media;
    if (!make_media(home, media)) {
        std::fprintf(stderr, "ffmpeg could not make the test media\n");
        return 1;
    }
    const auto env = host_service::service_environment(home, {{"KEEPER_LOG", "warn"}});
    testutil::Program service(settings.service, {}, env, home);
    const fs::path socket = host_service::socket_in(home / "run");
    if (!testutil::wait_until([&] { return fs::exists(socket); }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "the service did not start: %s\n", service.err().c_str());
        return 1;
    }
    std::printf("service: %s\n", settings.service.c_str());
    RssSampler sampler(service.pid(), settings.sample_seconds);
    bool ok = false;
    if (settings.mode == "mixed") {
        ok = run_mixed(settings, home, socket, media, sampler);
    } else if (settings.mode == "cycles") {
        ok = run_cycles(settings, home, socket, media, service.pid(), sampler);
    } else if (settings.mode == "vanishing") {
        ok = run_vanishing(settings, home, socket, media, service.pid(), sampler);
    } else {
        ok = run_shows(settings, home, socket, media, sampler);
    }
    service.signal(SIGTERM);
    const auto code = service.wait(std::chrono::seconds(60));
    if (code != 0) {
        std::printf("FAILED: the service ended with %d: %s\n", code.value_or(-1),
                    service.err().c_str());
        ok = false;
    }
    if (!ok) std::printf("FAILED\n");
    return ok ? 0 : 1;
}
