// Drives one running framegrabber as the service does: one request per media
// file, each sent when the previous one is answered.
//
//   bench_framegrabber_client run FRAMEGRABBER OUT_DIR POSITION FILE...
//       Prints "WALL CPU START_WALL START_CPU". The program is started and
//       first asked for a file that does not exist: its answer shows the
//       program ready, as the service's renderer is once it runs, for the
//       whole desktop session. START_WALL and START_CPU are the seconds and
//       the user and system seconds until then; WALL and CPU are those from
//       then to the last answer, of all the program's threads. POSITION "-"
//       sends requests without a transformation, the service's untransformed
//       snapshot; a number sends a transformation with that position and the
//       untransformed snapshot's box of 1920 x 1080.
//
//   bench_framegrabber_client idle FRAMEGRABBER OUT_DIR SECONDS FILE...
//       Prints the program's resident memory SECONDS after its start, then
//       right after the last answer of untransformed requests for the files,
//       then SECONDS after it, and its peak, in MiB.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keeper_snapshot.pb.h"

extern char** environ;

namespace {

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, std::string& out, std::size_t count) {
    out.resize(count);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, out.data() + done, count - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// One framegrabber with piped standard input and output; its standard error
// (a line per snapshot) is dropped.
class Framegrabber {
public:
    explicit Framegrabber(const std::string& binary) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
        if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Framegrabber() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)finish();
        }
        if (stdout_ >= 0) ::close(stdout_);
    }
    Framegrabber(const Framegrabber&) = delete;
    Framegrabber& operator=(const Framegrabber&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] pid_t pid() const { return pid_; }

    // Sends one request and waits for its answer; false unless it succeeded.
    bool snapshot(const keeper::snapshot::Request& request) { return ask(request) == Answer::success; }

    enum class Answer { success, failure, none };

    // Sends one request and waits for its answer.
    Answer ask(const keeper::snapshot::Request& request) {
        const std::string payload = request.SerializeAsString();
        std::string packet(8, '\0');
        for (std::size_t b = 0; b < 8; ++b) packet[b] = static_cast<char>((payload.size() >> (8 * b)) & 0xFF);
        packet += payload;
        std::string header, answer;
        if (!write_all(stdin_, packet) || !read_all(stdout_, header, 8)) return Answer::none;
        std::uint64_t length = 0;
        for (int b = 7; b >= 0; --b) length = (length << 8) | static_cast<std::uint8_t>(header[static_cast<std::size_t>(b)]);
        keeper::snapshot::ResponseEnvelope response;
        if (!read_all(stdout_, answer, length) || !response.ParseFromString(answer)) return Answer::none;
        return response.has_success() ? Answer::success : Answer::failure;
    }

    // The user and system seconds that the running program has used so far.
    [[nodiscard]] double cpu_so_far() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The fields after the command's name, which is in parentheses and
        // may hold spaces: user and system time are the 12th and 13th.
        const auto close = text.rfind(')');
        if (close == std::string::npos) return -1.0;
        std::istringstream fields(text.substr(close + 1));
        std::string field;
        double ticks = 0.0;
        for (int i = 1; i <= 13 && fields >> field; ++i) {
            if (i >= 12) ticks += std::strtod(field.c_str(), nullptr);
        }
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    // Ends the program (its input ends) and gives the user and system seconds
    // it used.
    double finish() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        int status = 0;
        rusage usage{};
        if (pid_ > 0 && ::wait4(pid_, &status, 0, &usage) == pid_) pid_ = -1;
        return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    }

    // A figure of /proc/PID/status ("VmRSS", "VmHWM") in MiB.
    [[nodiscard]] double memory(const std::string& field) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
        }
        return -1.0;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

// Where a request asks for its frame: untransformed (the library's choice),
// or a transformation with a position in seconds.
struct Placement {
    bool transformed = false;
    float position = 0.0f;
};

keeper::snapshot::Request request_for(const std::string& input, const std::string& output, Placement placement) {
    keeper::snapshot::Request request;
    request.set_input(input);
    request.set_output(output);
    if (placement.transformed) {
        auto* t = request.mutable_transformation();
        t->set_position(placement.position);
        t->set_width(1920);
        t->set_height(1080);
        t->set_alpha_type(qm::data::Straight);
        t->set_use_default_native_rotation(true);
    }
    return request;
}

// Requests each file in turn; false after the first that failed.
bool snapshot_all(Framegrabber& framegrabber, const std::string& out_dir, Placement placement,
                  const std::vector<std::string>& files) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string output = out_dir + "/fg-" + std::to_string(i) + ".jpg";
        if (!framegrabber.snapshot(request_for(files[i], output, placement))) {
            std::fprintf(stderr, "framegrabber failed on %s\n", files[i].c_str());
            return false;
        }
    }
    return true;
}

int run(const std::string& binary, const std::string& out_dir, const std::string& position_text,
        const std::vector<std::string>& files) {
    const Placement placement =
        position_text == "-" ? Placement{} : Placement{.transformed = true, .position = std::stof(position_text)};
    const auto start = std::chrono::steady_clock::now();
    Framegrabber framegrabber(binary);
    if (!framegrabber.started()) {
        std::fprintf(stderr, "cannot start %s\n", binary.c_str());
        return 1;
    }
    if (framegrabber.ask(request_for(out_dir + "/missing.mp4", out_dir + "/missing.jpg", Placement{})) !=
        Framegrabber::Answer::failure) {
        std::fprintf(stderr, "%s did not answer a request for a missing file with a failure\n", binary.c_str());
        return 1;
    }
    const auto ready = std::chrono::steady_clock::now();
    const double start_cpu = framegrabber.cpu_so_far();
    if (!snapshot_all(framegrabber, out_dir, placement, files)) return 1;
    const auto done = std::chrono::steady_clock::now();
    const double cpu = framegrabber.finish();
    std::printf("%.3f %.3f %.3f %.3f\n", std::chrono::duration<double>(done - ready).count(), cpu - start_cpu,
                std::chrono::duration<double>(ready - start).count(), start_cpu);
    return 0;
}

int idle(const std::string& binary, const std::string& out_dir, double wait, const std::vector<std::string>& files) {
    const auto pause = std::chrono::duration<double>(wait);
    Framegrabber framegrabber(binary);
    if (!framegrabber.started()) {
        std::fprintf(stderr, "cannot start %s\n", binary.c_str());
        return 1;
    }
    std::this_thread::sleep_for(pause);
    const double fresh = framegrabber.memory("VmRSS");
    if (!snapshot_all(framegrabber, out_dir, Placement{}, files)) return 1;
    const double answered = framegrabber.memory("VmRSS");
    std::this_thread::sleep_for(pause);
    const double idle = framegrabber.memory("VmRSS");
    const double peak = framegrabber.memory("VmHWM");
    (void)framegrabber.finish();
    std::printf("%.1f %.1f %.1f %.1f\n", fresh, answered, idle, peak);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode != "run" && mode != "idle") || argc < 6) {
        std::fprintf(stderr,
                     "usage: %s run FRAMEGRABBER OUT_DIR POSITION|- FILE...\n"
                     "       %s idle FRAMEGRABBER OUT_DIR SECONDS FILE...\n",
                     argv[0], argv[0]);
        return 2;
    }
    const std::vector<std::string> files(argv + 5, argv + argc);
    if (mode == "run") return run(argv[2], argv[3], argv[4], files);
    return idle(argv[2], argv[3], std::stod(argv[4]), files);
}
