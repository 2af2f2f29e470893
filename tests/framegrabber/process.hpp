/*
 * Starts the framegrabber as a child process with its three standard streams on pipes, and with an
 * environment that points its state folder at a scratch folder. It then exchanges length-prefixed
 * protobuf packets with the child. A test builds a FramegrabberProcess, sends requests through
 * send, which frames them with packet, and reads answers with read_response, which undoes that
 * framing; close_stdin and close_stdout let a test cut either direction. The /proc queries and
 * signal let a test watch and poke the running child. wait reaps the child and caches its exit
 * code, and once that code is known the destructor no longer kills. framegrabber_log gathers what
 * the child logged under the same state folder.
 */
#pragma once

// Runs the built framegrabber with piped standard input, output and error and
// its logs in a scratch folder, and speaks the packet protocol with it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "keeper_snapshot.pb.h"
#include "support/testutil.hpp"

extern char** environ;

namespace test_support {

/// The framegrabber built beside the tests.
inline std::filesystem::path framegrabber_binary() { return KEEPER_BINARY_DIR "/framegrabber/framegrabber"; }

// Frames a payload as an 8-byte little-endian length followed by the payload itself: a 300-byte
// payload starts 0x2C 0x01 and six zero bytes. read_packet reads the same layout back.
inline std::vector<std::uint8_t> packet(const std::string& payload) {
    std::vector<std::uint8_t> out(8 + payload.size());
    std::uint64_t length = payload.size();
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    std::copy(payload.begin(), payload.end(), out.begin() + 8);
    return out;
}

class FramegrabberProcess {
public:
    /// Starts `binary` with XDG_STATE_HOME set to `state_home`.
    FramegrabberProcess(const std::filesystem::path& state_home,
                        const std::filesystem::path& binary = framegrabber_binary()) {
        // Each pipe is opened close-on-exec so the parent's ends do not leak into the child; the
        // dup2 actions below give the child its descriptors 0, 1 and 2 without that flag.
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::vector<std::string> env_text;
        // Copies the inherited environment minus the three variables set below, so each of them
        // appears exactly once, with the test's value.
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            if (entry.starts_with("XDG_STATE_HOME=") || entry.starts_with("NO_COLOR=") ||
                entry.starts_with("KEEPER_LOG=")) {
                continue;
            }
            env_text.emplace_back(entry);
        }
        env_text.push_back("XDG_STATE_HOME=" + state_home.string());
        env_text.push_back("NO_COLOR=1");
        env_text.push_back("KEEPER_LOG=info");
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);

        // The child gets the read end of the input pipe as stdin and the write ends of the other
        // two pipes as stdout and stderr.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        const std::string path = binary.string();
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The parent has closed the child's ends just above and keeps only its own. Because of
        // that, its reads see end of file once the child exits, and the child sees end of input
        // when close_stdin runs.
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
        if (rc != 0) throw std::runtime_error("cannot start " + path);
    }

    // Kills and reaps the child only when wait has not already recorded an exit code, so a test
    // that waited leaves nothing to kill; the pipes are closed afterwards in either case.
    ~FramegrabberProcess() {
        if (!exit_code_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        close_stdin();
        close_stdout();
        if (stderr_ >= 0) ::close(stderr_);
    }

    FramegrabberProcess(const FramegrabberProcess&) = delete;
    FramegrabberProcess& operator=(const FramegrabberProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Loops because write may accept only part of the buffer; a zero or failed write throws
    // instead of retrying.
    void write_bytes(const std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) throw std::runtime_error("write to framegrabber failed");
            done += static_cast<std::size_t>(n);
        }
    }

    void send(const keeper::snapshot::Request& request) { write_bytes(packet(request.SerializeAsString())); }

    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    /// Stops reading standard output: the next answer cannot be written.
    void close_stdout() {
        if (stdout_ >= 0) ::close(stdout_);
        stdout_ = -1;
    }

    /// The next packet's payload from standard output; nothing when the output
    /// ends (or nothing comes within the time limit).
    std::optional<std::string> read_packet(
        std::chrono::milliseconds limit = testutil::k_event_timeout) {
        std::string header;
        if (!read_exactly(8, header, limit)) return std::nullopt;
        std::uint64_t length = 0;
        // Rebuilds the little-endian length from byte 7 down to byte 0, the reverse of packet. The
        // header and the payload each get the full limit, so one packet may take up to twice it.
        for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<std::uint8_t>(header[static_cast<std::size_t>(i)]);
        std::string payload;
        if (!read_exactly(length, payload, limit)) return std::nullopt;
        return payload;
    }

    /// Decodes the next answer.
    std::optional<keeper::snapshot::ResponseEnvelope> read_response() {
        // Returns nothing both when no packet arrives and when the payload does not parse, so a
        // caller cannot tell the two apart.
        auto payload = read_packet();
        if (!payload) return std::nullopt;
        keeper::snapshot::ResponseEnvelope response;
        if (!response.ParseFromString(*payload)) return std::nullopt;
        return response;
    }

    /// Everything left on standard output.
    std::string rest_of_stdout() {
        std::string out;
        // Asking for SIZE_MAX bytes keeps reading until end of file, a timeout or a failed read;
        // whatever arrived before that is returned, because read_exactly appends as it goes.
        read_exactly(SIZE_MAX, out, testutil::k_event_timeout);
        return out;
    }

    /// Whether the process has a handler installed for `signal` now.
    [[nodiscard]] bool has_handler(int signal) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // SigCgt holds the caught-signal mask in hex, with signal n at bit n-1: SIGTERM, 15,
            // is bit 14. A status file that cannot be read, or that lacks the line, gives false.
            if (line.rfind("SigCgt:", 0) == 0) {
                const std::uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
                return ((mask >> (signal - 1)) & 1u) != 0;
            }
        }
        return false;
    }

    /// How many threads the process runs now (0 once it has ended).
    [[nodiscard]] std::size_t thread_count() const {
        std::error_code ec;
        std::size_t count = 0;
        // A task folder that cannot be listed, as after the process is reaped, sets ec and ends
        // the loop at once with 0.
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            ++count;
        }
        return count;
    }

    /// Waits until the process has installed a handler for `signal`.
    bool wait_for_handler(int signal, std::chrono::milliseconds limit = testutil::k_event_timeout) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Polls every 10 ms, since the handler shows in /proc only after the child installs it and
        // there is no event to wait on.
        while (std::chrono::steady_clock::now() < deadline) {
            if (has_handler(signal)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void signal(int number) { ::kill(pid_, number); }

    /// Waits for the exit code (-1 when killed by a signal or over the limit).
    int wait(std::chrono::milliseconds limit = testutil::k_event_timeout) {
        if (exit_code_) return *exit_code_;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (true) {
            // WNOHANG lets the loop check the deadline between tries. Past the deadline the child
            // is killed and reaped so it never lingers, and -1 is recorded just as for a death by
            // signal.
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                exit_code_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The code is cached, so later calls return it at once and the destructor treats the child
        // as reaped.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return *exit_code_;
    }

    /// Standard error, read once the process has ended.
    std::string stderr_text() {
        // read_all blocks until end of file, which comes only once the child's write end is
        // closed, so a call made while the child runs can block; the text is read once and cached.
        if (!stderr_done_) {
            read_all(stderr_, stderr_text_);
            stderr_done_ = true;
        }
        return stderr_text_;
    }

private:
    // Each poll waits only for the time left before the deadline, and each read asks for no more
    // than the bytes still wanted, so the bytes of a following packet stay in the pipe. End of
    // file, a timeout or a failed read returns false and leaves what was read in out.
    bool read_exactly(std::uint64_t count, std::string& out, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[65536];
        while (out.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, count - out.size()));
            const ssize_t n = ::read(stdout_, buffer, want);
            if (n <= 0) return false;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    static void read_all(int fd, std::string& out) {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::optional<int> exit_code_;
    bool stderr_done_ = false;
    std::string stderr_text_;
};

/// The text of every framegrabber log file under `state_home`.
inline std::string framegrabber_log(const std::filesystem::path& state_home) {
    std::string text;
    // Reads only files whose names begin with framegrabber., in directory order. A missing folder
    // yields an empty string, because the error code ends the loop before it starts.
    const auto dir = state_home / "Quillmarsh" / "Orvalis" / "Logs";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().filename().string().rfind("framegrabber.", 0) != 0) continue;
        std::ifstream file(entry.path());
        std::stringstream s;
        s << file.rdbuf();
        text += s.str();
    }
    return text;
}

}  // namespace test_support
