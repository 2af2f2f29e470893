// A stand-in for framegrabber in the generator's tests: reads `Request`
// packets from standard input and answers each as its `input` text asks.
//
//   "fail"        an `Error` "Invalid File"
//   "empty"       an answer of length 0
//   "nometa"      a `Response` without `metadata`
//   "garbage"     a payload that does not decode
//   "oversize"    a length header of 1,048,577, followed by a whole valid
//                 packet whose `url` is "stale"
//   "max"         a valid answer of exactly 1,048,576 bytes
//   "half"        a header announcing 10 bytes, 3 of them, then exit 0
//   "exit:N"      exit with code N without answering
//   "late-exit:N" close standard output, then exit with code N 100 ms later
//   "hang"        never answer
//   "closeout"    close standard output and keep running
//   anything else a `MediaInfo` with the input as `url`, 64 x 48, and this
//                 process's id as `title`
//
// Standard input ending ends the program with code 1, like framegrabber.
//
// With KEEPER_FAKE_READY_FOLDER set, it first makes an empty file named by its
// process id in that folder, so that a test can tell when it reads requests.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "keeper_snapshot.pb.h"

namespace {

bool read_exact(void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(STDIN_FILENO, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void write_all(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, size);
        if (n <= 0) std::_Exit(2);
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void write_header(std::uint64_t length) {
    unsigned char header[8];
    for (int i = 0; i < 8; ++i) header[i] = static_cast<unsigned char>(length >> (8 * i));
    write_all(header, sizeof header);
}

void write_packet(const std::string& payload) {
    write_header(payload.size());
    write_all(payload.data(), payload.size());
}

std::string media_info_answer(const std::string& url) {
    keeper::snapshot::ResponseEnvelope envelope;
    auto* info = envelope.mutable_success()->mutable_metadata();
    info->set_url(url);
    info->set_width(64);
    info->set_height(48);
    info->set_title(std::to_string(::getpid()));
    return envelope.SerializeAsString();
}

/// A valid answer of exactly 1,048,576 bytes: the codec text fills the rest.
std::string max_answer(const std::string& url) {
    keeper::snapshot::ResponseEnvelope envelope;
    auto* info = envelope.mutable_success()->mutable_metadata();
    info->set_url(url);
    constexpr std::size_t target = 1'048'576;
    std::size_t filler = target - 32;
    while (true) {
        info->set_codec(std::string(filler, 'x'));
        const std::size_t size = envelope.ByteSizeLong();
        if (size == target) break;
        filler = size < target ? filler + (target - size) : filler - (size - target);
    }
    return envelope.SerializeAsString();
}

}  // namespace

int main() {
    if (const char* folder = std::getenv("KEEPER_FAKE_READY_FOLDER")) {
        const std::string path = std::string(folder) + "/" + std::to_string(::getpid());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    while (true) {
        std::uint64_t length = 0;
        unsigned char header[8];
        if (!read_exact(header, sizeof header)) return 1;
        for (int i = 7; i >= 0; --i) length = (length << 8) | header[i];
        std::string payload(length, '\0');
        if (!read_exact(payload.data(), payload.size())) return 1;
        keeper::snapshot::Request request;
        if (!request.ParseFromString(payload)) return 1;
        const std::string& input = request.input();

        if (input == "fail") {
            keeper::snapshot::ResponseEnvelope envelope;
            envelope.mutable_failure()->set_message("Invalid File");
            write_packet(envelope.SerializeAsString());
        } else if (input == "empty") {
            write_packet("");
        } else if (input == "nometa") {
            keeper::snapshot::ResponseEnvelope envelope;
            envelope.mutable_success();
            write_packet(envelope.SerializeAsString());
        } else if (input == "garbage") {
            write_packet(std::string(1, '\x0F'));
        } else if (input == "oversize") {
            write_header(1'048'577);
            write_packet(media_info_answer("stale"));
        } else if (input == "max") {
            write_packet(max_answer(input));
        } else if (input == "half") {
            write_header(10);
            write_all("abc", 3);
            return 0;
        } else if (input.rfind("exit:", 0) == 0) {
            return std::atoi(input.c_str() + 5);
        } else if (input.rfind("late-exit:", 0) == 0) {
            ::close(STDOUT_FILENO);
            ::usleep(100'000);
            return std::atoi(input.c_str() + 10);
        } else if (input == "hang") {
            while (true) ::pause();
        } else if (input == "closeout") {
            ::close(1);
            while (true) ::pause();
        } else {
            write_packet(media_info_answer(input));
        }
    }
}
