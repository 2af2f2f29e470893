// Memory of the running service over a long run: whether its resident memory
// levels off whatever the clients do, or grows with the work done. Starts the
// built mediakeeper (and with it framegrabber) with temporary XDG folders at
// the WARN log level, runs one of three loads, samples the service's resident
// memory (VmRSS) and prints it over time, split into the main thread's heap,
// other anonymous memory (other threads' heaps, stacks, large blocks) and
// mapped files, then its peak, its slope in MB per minute over the whole run
// and over its last half (a least-squares line through the samples), and the
// CPU time the service spent (framegrabber's not included).
// Nothing leaves the machine.
//
//   mixed    CLIENTS clients (10) on SHOWS shows (20) of four small videos
//            each, for MINUTES (8). Each client, about once in 1.75 s, adds
//            two references, applies a transformation to the first, now and
//            then duplicates the second, removes the second (and its
//            duplicate), now and then triggers the first, pings, and every
//            tenth round moves to another show (ChangeShowDirectory); the
//            references it keeps pile up, about 340 a minute in all. A
//            further thread rewrites one video of a random show every two
//            seconds (file churn). Clients read every notification.
//   cycles   One show of 100 references whose snapshots are all rendered,
//            then COUNT (20000) connect, Start, close cycles, one at a time;
//            prints the memory every tenth of the cycles and what they added.
//   shows    One client moving among SHOWS shows for MINUTES (3), with no
//            other request.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEEPER_BENCH=ON
//   cmake --build build/release --target bench_memory mediakeeper framegrabber
//   build/release/bench/load/bench_memory mixed|cycles|shows [--minutes M]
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

#include "support/host_client.hpp"
#include "support/testutil.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;
using Clock = std::chrono::steady_clock;
using host_service::HostClient;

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
                 "usage: bench_memory mixed|cycles|shows [--minutes M] [--count N] "
                 "[--clients C] [--shows S] [--service EXE] [--sample S]\n");
    std::exit(2);
}

Settings parse(int argc, char** argv) {
    if (argc < 2) usage();
    Settings settings;
    settings.mode = argv[1];
    if (settings.mode != "mixed" && settings.mode != "cycles" && settings.mode != "shows") usage();
    settings.minutes = settings.mode == "mixed" ? 8 : 3;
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

// A host client that reads every notification: while it waits for a reply,
// and while it pauses between requests.
class Client {
  public:
    explicit Client(const fs::path& socket) : host_(socket) {}

    // Request `fill` and its reply; nothing on a broken stream.
    std::optional<ws::ReplyEnvelope> call(const host_service::Fill& fill) {
        const std::string id = std::to_string(++requests_);
        if (!host_.send(id, fill)) return std::nullopt;
        while (auto next = host_.receive()) {
            if (next->has_reply()) return next->reply();
        }
        return std::nullopt;
    }

    bool succeeds(const host_service::Fill& fill) {
        auto reply = call(fill);
        return reply && reply->has_success();
    }

    // Reads notifications for `pause`; false when the stream broke.
    bool pause(std::chrono::milliseconds pause) {
        const auto until = Clock::now() + pause;
        for (auto now = Clock::now(); now < until; now = Clock::now()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
            pollfd p{host_.socket().fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
            if (!host_.receive()) return false;
        }
        return true;
    }

  private:
    HostClient host_;
    unsigned long requests_ = 0;
};

std::string new_uuid(std::mt19937_64& random) {
    char text[40];
    const auto a = random();
    const auto b = random();
    std::snprintf(text, sizeof(text), "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(a),
                  static_cast<unsigned>(a >> 32) & 0xffff, static_cast<unsigned>(a >> 48) & 0xfff,
                  static_cast<unsigned>(b) & 0xfff,
                  static_cast<unsigned long long>(b >> 12) & 0xffffffffffffULL);
    return text;
}

host_service::Fill change_request(const fs::path& show) {
    return [show](ws::RequestEnvelope& e) {
        e.mutable_change_show_directory()->set_path(show.string());
    };
}

host_service::Fill transformation_request(const std::string& uuid, int size) {
    return [uuid, size](ws::RequestEnvelope& e) {
        e.mutable_apply_transformation()->set_uuid(uuid);
        auto* transformation = e.mutable_apply_transformation()->mutable_transformation();
        transformation->set_width(size);
        transformation->set_height(size * 3 / 4);
    };
}

host_service::Fill remove_request(std::vector<std::string> uuids) {
    return [uuids = std::move(uuids)](ws::RequestEnvelope& e) {
        for (const auto& uuid : uuids) e.mutable_remove_media_references()->add_uuid(uuid);
    };
}

host_service::Fill duplicate_request(const std::string& source, const std::string& dest) {
    return [source, dest](ws::RequestEnvelope& e) {
        e.mutable_duplicate_media_reference()->set_source_uuid(source);
        e.mutable_duplicate_media_reference()->set_dest_uuid(dest);
    };
}

host_service::Fill trigger_request(const std::string& uuid) {
    return [uuid](ws::RequestEnvelope& e) { e.mutable_trigger_media_reference()->add_uuid(uuid); };
}

constexpr int k_videos_per_show = 4;

fs::path video_of(const fs::path& show, int n) {
    return show / "Media" / "Assets" / ("clip-" + std::to_string(n) + ".mp4");
}

// `count` show directories in `home`, each with four copies of `video`.
std::vector<fs::path> make_shows(const fs::path& home, unsigned count, const fs::path& video) {
    std::vector<fs::path> shows;
    for (unsigned s = 0; s < count; ++s) {
        const fs::path show = home / "shows" / ("show-" + std::to_string(s));
        fs::create_directories(show / "Media" / "Assets");
        for (int v = 0; v < k_videos_per_show; ++v) fs::copy_file(video, video_of(show, v));
        shows.push_back(show);
    }
    return shows;
}

// One client of the mixed load, until `stop`; counts what it keeps.
void mixed_client(const fs::path& socket, const std::vector<fs::path>& shows, unsigned index,
                  const std::atomic<bool>& stop, std::atomic<unsigned>& failures,
                  std::atomic<unsigned long>& requests, std::atomic<unsigned long>& kept) {
    constexpr auto k_round = std::chrono::milliseconds(1750);
    std::mt19937_64 random(index * 7919 + 1);
    try {
        Client client(socket);
        std::size_t show = index % shows.size();
        if (!client.succeeds(host_service::start_request(shows[show]))) {
            ++failures;
            return;
        }
        for (unsigned round = 0; !stop; ++round) {
            const auto began = Clock::now();
            unsigned long made = 0;
            const auto count = [&](bool ok) {
                ++made;
                if (!ok) ++failures;
            };
            const std::string first = new_uuid(random);
            const std::string second = new_uuid(random);
            const auto video = [&] {
                return video_of(shows[show], static_cast<int>(random() % k_videos_per_show));
            };
            count(client.succeeds(host_service::add_request(first, video())));
            count(client.succeeds(host_service::add_request(second, video())));
            count(client.succeeds(
                transformation_request(first, 16 + static_cast<int>(random() % 48))));
            std::vector<std::string> removed{second};
            if (round % 4 == 0) {
                const std::string copy = new_uuid(random);
                count(client.succeeds(duplicate_request(second, copy)));
                removed.push_back(copy);
            }
            count(client.succeeds(remove_request(std::move(removed))));
            if (round % 5 == 0) count(client.succeeds(trigger_request(first)));
            count(client.succeeds(host_service::ping_request(static_cast<int>(round))));
            ++kept;
            if (round % 10 == 9) {
                show = random() % shows.size();
                count(client.succeeds(change_request(shows[show])));
            }
            requests += made;
            const auto spent =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
            if (!client.pause(std::max(std::chrono::milliseconds(1), k_round - spent))) {
                ++failures;
                return;
            }
        }
    } catch (const std::exception&) {
        ++failures;
    }
}

// Rewrites one video of a random show every two seconds, until `stop`.
void churn_files(const std::vector<fs::path>& shows, const fs::path& video,
                 const std::atomic<bool>& stop, std::atomic<unsigned long>& rewrites) {
    std::mt19937_64 random(4242);
    while (!stop) {
        const fs::path target = video_of(shows[random() % shows.size()],
                                         static_cast<int>(random() % k_videos_per_show));
        std::error_code ec;
        fs::copy_file(video, target, fs::copy_options::overwrite_existing, ec);
        if (!ec) ++rewrites;
        for (int i = 0; i < 40 && !stop; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool run_mixed(const Settings& settings, const fs::path& home, const fs::path& socket,
               const fs::path& video, RssSampler& sampler) {
    const auto shows = make_shows(home, settings.shows, video);
    std::atomic<bool> stop{false};
    std::atomic<unsigned> failures{0};
    std::atomic<unsigned long> requests{0};
    std::atomic<unsigned long> kept{0};
    std::atomic<unsigned long> rewrites{0};
    sampler.start();
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < settings.clients; ++c) {
        threads.emplace_back(mixed_client, std::cref(socket), std::cref(shows), c, std::cref(stop),
                             std::ref(failures), std::ref(requests), std::ref(kept));
    }
    threads.emplace_back(churn_files, std::cref(shows), std::cref(video), std::cref(stop),
                         std::ref(rewrites));
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.minutes * 60));
    stop = true;
    for (auto& t : threads) t.join();
    sampler.stop();
    sampler.report();
    std::printf(
        "mixed: %u clients on %u shows for %.1f min: %lu requests, %lu references kept "
        "(%.0f a minute), %lu files rewritten, %u failures\n",
        settings.clients, settings.shows, settings.minutes, requests.load(), kept.load(),
        static_cast<double>(kept.load()) / settings.minutes, rewrites.load(), failures.load());
    return failures == 0;
}

bool run_cycles(const Settings& settings, const fs::path& home, const fs::path& socket,
                const fs::path& video, pid_t pid, RssSampler& sampler) {
    const auto shows = make_shows(home, 1, video);
    const fs::path& show = shows.front();
    constexpr int k_references = 100;
    std::mt19937_64 random(99);
    {
        Client client(socket);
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
               const fs::path& video, RssSampler& sampler) {
    const auto shows = make_shows(home, settings.shows, video);
    sampler.start();
    unsigned failures = 0;
    unsigned long changes = 0;
    {
        Client client(socket);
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

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    testutil::ScratchDir scratch;
    const fs::path home = scratch.path();
    const fs::path video = home / "clip.mp4";
    if (!host_service::make_video(video)) {
        std::fprintf(stderr, "ffmpeg could not make the test video\n");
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
        ok = run_mixed(settings, home, socket, video, sampler);
    } else if (settings.mode == "cycles") {
        ok = run_cycles(settings, home, socket, video, service.pid(), sampler);
    } else {
        ok = run_shows(settings, home, socket, video, sampler);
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
