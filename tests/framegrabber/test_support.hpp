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

/// The pixels of a picture in four quadrants (red, green / blue, white) of
/// `width` x `height`: red, green, blue bytes row by row.
inline std::vector<std::uint8_t> quadrant_pixels(int width = 64, int height = 48) {
    std::vector<std::uint8_t> rgb;
    rgb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool right = x >= width / 2;
            const bool bottom = y >= height / 2;
            const std::uint8_t r = !bottom ? (right ? 0 : 255) : (right ? 255 : 0);
            const std::uint8_t g = !bottom ? (right ? 255 : 0) : (right ? 255 : 0);
            const std::uint8_t b = bottom ? 255 : 0;
            rgb.insert(rgb.end(), {r, g, b});
        }
    }
    return rgb;
}

/// A 64 x 48 picture in four quadrants (red, green / blue, white) turned into
/// `name` with the extra output arguments.
inline std::filesystem::path make_quadrants(const ScratchDir& dir, const std::string& name,
                                            const std::vector<std::string>& extra = {}) {
    return make_from_raw(dir, name, quadrant_pixels(), "rgb24", 64, 48, extra);
}

/// Writes `rgb` (`width` x `height` pixels of red, green, blue bytes) to
/// `path` as an uncompressed TIFF picture whose orientation tag is
/// `orientation` (none when 0), in the byte order of `big_endian`, its
/// directory after the pixels as many writers put it.
inline void write_tiff(const std::filesystem::path& path, const std::vector<std::uint8_t>& rgb,
                       int width, int height, int orientation, bool big_endian = false) {
    std::string out;
    const auto u16 = [&](std::uint32_t v) {
        const char hi = static_cast<char>((v >> 8) & 0xFF);
        const char lo = static_cast<char>(v & 0xFF);
        out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
    };
    const auto u32 = [&](std::uint32_t v) {
        u16(big_endian ? v >> 16 : v & 0xFFFF);
        u16(big_endian ? v & 0xFFFF : v >> 16);
    };
    out += big_endian ? "MM" : "II";
    u16(42);
    const auto pixels = static_cast<std::uint32_t>(rgb.size());
    u32(8 + pixels);  // the directory, after the pixels
    out.append(reinterpret_cast<const char*>(rgb.data()), rgb.size());
    // Tag, type (3: 16-bit, 4: 32-bit), count, value or offset.
    struct Entry {
        std::uint32_t tag, type, count, value;
    };
    std::vector<Entry> entries{
        {256, 4, 1, static_cast<std::uint32_t>(width)},
        {257, 4, 1, static_cast<std::uint32_t>(height)},
        {258, 3, 3, 0},  // bits per sample: 8, 8, 8 after the directory
        {259, 3, 1, 1},  // no compression
        {262, 3, 1, 2},  // RGB
        {273, 4, 1, 8},  // the one strip's offset
        {274, 3, 1, static_cast<std::uint32_t>(orientation)},
        {277, 3, 1, 3},
        {278, 4, 1, static_cast<std::uint32_t>(height)},
        {279, 4, 1, pixels},
        {284, 3, 1, 1},  // samples interleaved
    };
    if (orientation == 0) entries.erase(entries.begin() + 6);
    const auto after = static_cast<std::uint32_t>(8 + pixels + 2 + entries.size() * 12 + 4);
    u16(static_cast<std::uint32_t>(entries.size()));
    for (const Entry& e : entries) {
        u16(e.tag);
        u16(e.type);
        u32(e.count);
        if (e.tag == 258) {
            u32(after);
        } else if (e.type == 3) {
            u16(e.value);
            u16(0);
        } else {
            u32(e.value);
        }
    }
    u32(0);  // no further directory
    u16(8);
    u16(8);
    u16(8);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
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

/// The mean difference of the bytes of two pictures of the same size and
/// layout; the largest when their sizes differ.
inline double mean_difference(const std::vector<std::uint8_t>& a,
                              const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 255.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
    return sum / static_cast<double>(a.size());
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
