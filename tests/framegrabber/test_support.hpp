#pragma once

// Scratch folders and test media made with the `ffmpeg` command, shared by the
// tests of fcapi and framegrabber.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace test_support {

/// A fresh folder removed with everything in it when the value goes.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "keeper-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

/// Runs `argv` (looked up on PATH) with standard output and error sent to
/// /dev/null; returns its exit code, or -1 when it did not exit normally.
inline int run_quietly(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

/// Runs `ffmpeg -y -v error` with `args`; throws when it fails.
inline void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-y", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (run_quietly(argv) != 0) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        throw std::runtime_error("ffmpeg failed: " + line);
    }
}

/// Runs ffmpeg with `args` and the output `name` in `dir`; returns its path.
inline std::filesystem::path ffmpeg_output(const ScratchDir& dir, const std::string& name,
                                           std::vector<std::string> args) {
    const auto out = dir / name;
    args.push_back(out.string());
    ffmpeg(args);
    return out;
}

/// The tiny test video: 64x48, 25 frames per second, one second, H.264 in MP4.
inline std::filesystem::path make_video(const ScratchDir& dir, const std::string& name = "clip.mp4",
                                        const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1",
                                  "-c:v", "libx264", "-pix_fmt", "yuv420p"};
    args.insert(args.end(), extra.begin(), extra.end());
    return ffmpeg_output(dir, name, std::move(args));
}

/// One second of stereo (or `channels`) sine sound in the format of `name`'s suffix.
inline std::filesystem::path make_audio(const ScratchDir& dir, const std::string& name, int channels = 2,
                                        const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                                  "-ac", std::to_string(channels)};
    args.insert(args.end(), extra.begin(), extra.end());
    return ffmpeg_output(dir, name, std::move(args));
}

/// Writes raw pixels of `pixel_format` (`width` x `height`, `frames` pictures)
/// and turns them into `name` with the extra output arguments.
inline std::filesystem::path make_from_raw(const ScratchDir& dir, const std::string& name,
                                           const std::vector<std::uint8_t>& pixels, const std::string& pixel_format,
                                           int width, int height, const std::vector<std::string>& extra = {}) {
    const auto raw = dir / (name + ".raw");
    {
        std::ofstream file(raw, std::ios::binary);
        file.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    }
    std::vector<std::string> args{"-f", "rawvideo", "-pix_fmt", pixel_format, "-s",
                                  std::to_string(width) + "x" + std::to_string(height), "-r", "25", "-i",
                                  raw.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return ffmpeg_output(dir, name, std::move(args));
}

/// A 64 x 48 picture in four quadrants (red, green / blue, white) turned into
/// `name` with the extra output arguments.
inline std::filesystem::path make_quadrants(const ScratchDir& dir, const std::string& name,
                                            const std::vector<std::string>& extra = {}) {
    std::vector<std::uint8_t> rgb;
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            const bool right = x >= 32;
            const bool bottom = y >= 24;
            const std::uint8_t r = !bottom ? (right ? 0 : 255) : (right ? 255 : 0);
            const std::uint8_t g = !bottom ? (right ? 255 : 0) : (right ? 255 : 0);
            const std::uint8_t b = bottom ? 255 : 0;
            rgb.insert(rgb.end(), {r, g, b});
        }
    }
    return make_from_raw(dir, name, rgb, "rgb24", 64, 48, extra);
}

/// Writes the orientation tag `orientation` (1 to 8) into the JPEG file
/// `path` as cameras do: an EXIF segment right after the start marker.
inline void add_exif_orientation(const std::filesystem::path& path, int orientation) {
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Segment marker and length, "Exif", a big-endian TIFF header, and one
    // directory with the one entry: tag 0x0112, a 16-bit number.
    std::string exif(
        "\xFF\xE1\x00\x22"
        "Exif\x00\x00"
        "MM\x00\x2A\x00\x00\x00\x08"
        "\x00\x01"
        "\x01\x12\x00\x03\x00\x00\x00\x01\x00",
        29);
    exif += static_cast<char>(orientation);
    exif += std::string(6, '\0');
    bytes.insert(2, exif);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

/// What an independent decoder (ffprobe) reads from a JPEG file.
struct JpegInfo {
    int width = 0;
    int height = 0;
    std::string pixel_format;
};

/// Reads `jpeg` with ffprobe, its report written to a file in `dir`.
inline JpegInfo probe_jpeg(const ScratchDir& dir, const std::filesystem::path& jpeg) {
    const auto report = dir / "probe.txt";
    run_quietly({"sh", "-c",
                 "ffprobe -v error -show_entries stream=width,height,pix_fmt -of "
                 "default=noprint_wrappers=1 '" +
                     jpeg.string() + "' > '" + report.string() + "'"});
    std::ifstream in(report);
    JpegInfo info;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "width") info.width = std::stoi(value);
        if (key == "height") info.height = std::stoi(value);
        if (key == "pix_fmt") info.pixel_format = value;
    }
    return info;
}

/// The pixels of a picture file as decoded by ffmpeg: red, green, blue bytes
/// row by row; empty when ffmpeg cannot decode it.
inline std::vector<std::uint8_t> decode_rgb(const ScratchDir& dir,
                                            const std::filesystem::path& picture) {
    const auto raw = dir / "decoded.rgb";
    std::filesystem::remove(raw);
    if (run_quietly({"ffmpeg", "-nostdin", "-v", "error", "-i", picture.string(), "-frames:v", "1",
                     "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()}) != 0) {
        return {};
    }
    std::ifstream in(raw, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

/// The bytes of the file at `path`; empty when it cannot be read.
inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Writes `text` to `name` in `dir`.
inline std::filesystem::path write_file(const ScratchDir& dir, const std::string& name, const std::string& text) {
    const auto out = dir / name;
    std::ofstream file(out, std::ios::binary);
    file << text;
    return out;
}

}  // namespace test_support
