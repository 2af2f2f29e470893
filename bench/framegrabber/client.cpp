// Times one running framegrabber making thumbnails of one media file at several
// positions: starts the program, sends one request per position, waits for
// each answer and prints the seconds from start to the last answer.
//
//   bench_framegrabber_client FRAMEGRABBER MEDIA OUT_DIR WIDTH HEIGHT T1 [T2 ...]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s FRAMEGRABBER MEDIA OUT_DIR WIDTH HEIGHT T1 [T2 ...]\n", argv[0]);
        return 2;
    }
    const std::string binary = argv[1];
    const std::string video = argv[2];
    const std::string out_dir = argv[3];
    const auto width = static_cast<std::uint32_t>(std::stoul(argv[4]));
    const auto height = static_cast<std::uint32_t>(std::stoul(argv[5]));
    std::vector<float> times;
    for (int i = 6; i < argc; ++i) times.push_back(std::stof(argv[i]));

    const auto start = std::chrono::steady_clock::now();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    char* child_argv[] = {argv[1], nullptr};
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, child_argv, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", binary.c_str());
        return 1;
    }
    ::close(in[0]);
    ::close(out[1]);

    for (std::size_t i = 0; i < times.size(); ++i) {
        keeper::snapshot::Request request;
        request.set_input(video);
        request.set_output(out_dir + "/fg-" + std::to_string(i) + ".jpg");
        auto* t = request.mutable_transformation();
        t->set_position(times[i]);
        t->set_width(width);
        t->set_height(height);
        t->set_alpha_type(qm::data::Straight);
        t->set_use_default_native_rotation(true);
        const std::string payload = request.SerializeAsString();
        std::string packet(8, '\0');
        for (int b = 0; b < 8; ++b) packet[static_cast<std::size_t>(b)] = static_cast<char>((payload.size() >> (8 * b)) & 0xFF);
        packet += payload;
        std::string header, answer;
        if (!write_all(in[1], packet) || !read_all(out[0], header, 8)) {
            std::fprintf(stderr, "framegrabber stopped answering\n");
            return 1;
        }
        std::uint64_t length = 0;
        for (int b = 7; b >= 0; --b) length = (length << 8) | static_cast<std::uint8_t>(header[static_cast<std::size_t>(b)]);
        keeper::snapshot::ResponseEnvelope response;
        if (!read_all(out[0], answer, length) || !response.ParseFromString(answer) || !response.has_success()) {
            std::fprintf(stderr, "framegrabber failed on position %g\n", static_cast<double>(times[i]));
            return 1;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    std::printf("%.3f\n", seconds);
    return 0;
}
