#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fcapi/jpeg_bands.hpp"
#include "tests/framegrabber/test_support.hpp"

namespace fcapi_detail {
namespace {

using test_support::read_bytes;
using test_support::ScratchDir;

// How FFmpeg makes a test picture: its source, the filter applied, the
// sampling and the Huffman tables ("default", or "optimal": only the codes
// the picture uses).
struct Source {
    std::string name;
    std::string source;
    std::string filter;
    std::string pix_fmt;
    std::string huffman;
};

// A noisy picture of `width` x `height` in `pix_fmt`.
Source noise(int width, int height, const std::string& pix_fmt,
             const std::string& huffman = "optimal") {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    return {pix_fmt + " " + huffman + " " + size, "testsrc2=size=" + size, "noise=alls=40:allf=t",
            pix_fmt, huffman};
}

std::vector<std::uint8_t> make_jpeg(const ScratchDir& dir, const Source& source) {
    static int made = 0;
    return read_bytes(test_support::ffmpeg_output(
        dir, "picture" + std::to_string(made++) + ".jpg",
        {"-f", "lavfi", "-i", source.source, "-vf", source.filter, "-frames:v", "1", "-pix_fmt",
         source.pix_fmt, "-huffman", source.huffman, "-q:v", "2"}));
}

// Each plane's rows as far as the picture reaches, or nullopt when `plan` was
// given and the picture was not decoded in bands. Without `plan`,
// libjpeg-turbo decodes the picture whole. (Its planes round the luma plane
// up to whole chroma samples, and what the rounding adds is not the
// picture's.)
std::optional<std::vector<std::vector<std::uint8_t>>> decode(const std::vector<std::uint8_t>& jpeg,
                                                             int eighths, const BandPlan* plan) {
    tjhandle handle = tjInitDecompress();
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    EXPECT_EQ(tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling,
                                  &colorspace),
              0);
    const tjscalingfactor factor{eighths, 8};
    width = TJSCALED(width, factor);
    height = TJSCALED(height, factor);
    const int count = subsampling == TJSAMP_GRAY ? 1 : 3;
    std::array<std::vector<std::uint8_t>, 3> buffers;
    std::uint8_t* planes[3] = {};
    int strides[3] = {};
    for (int c = 0; c < count; ++c) {
        // Strides wider than the rows, filled with a marker, so that writes
        // to the wrong rows or past a row show.
        strides[c] = tjPlaneWidth(c, width, subsampling) + 13;
        buffers[c].assign(
            static_cast<std::size_t>(strides[c]) * tjPlaneHeight(c, height, subsampling), 0xA5);
        planes[c] = buffers[c].data();
    }
    bool decoded = false;
    if (plan != nullptr) {
        decoded = decode_jpeg_in_bands(jpeg, eighths, width, height, planes, strides, *plan);
    } else {
        // Damaged data past the headers is a warning, as the renderer takes it.
        decoded = tjDecompressToYUVPlanes(handle, jpeg.data(), jpeg.size(), planes, width, strides,
                                          height, 0) == 0 ||
                  tjGetErrorCode(handle) == TJERR_WARNING;
    }
    std::vector<std::vector<std::uint8_t>> rows;
    for (int c = 0; c < count; ++c) {
        rows.emplace_back();
        const int plane_width = tjPlaneWidth(c, width, subsampling);
        const int seen_width = c == 0 ? width : plane_width;
        const int seen_height = c == 0 ? height : tjPlaneHeight(c, height, subsampling);
        for (int y = 0; y < seen_height; ++y) {
            const auto row = buffers[c].begin() + static_cast<std::ptrdiff_t>(y) * strides[c];
            rows.back().insert(rows.back().end(), row, row + seen_width);
        }
        // Nothing is written past a row.
        for (std::size_t i = static_cast<std::size_t>(plane_width); i < buffers[c].size();
             i += strides[c]) {
            EXPECT_TRUE(std::all_of(buffers[c].begin() + static_cast<std::ptrdiff_t>(i),
                                    buffers[c].begin() + static_cast<std::ptrdiff_t>(i) + 13,
                                    [](std::uint8_t b) { return b == 0xA5; }));
        }
    }
    tjDestroy(handle);
    if (!decoded) return std::nullopt;
    return rows;
}

// The picture decoded in bands is the picture decoded whole, pixel for
// pixel: at each sampling, with the standard tables and with tables that hold
// only the codes the picture uses, at each scale, and with walks far apart
// (the large pictures) or shorter than a block row (the small one). A band
// of the gradient starts on DC values of sizes that no DC difference in it
// has, so its table lacks their codes; a flat picture's codes repeat, and a
// walk from a guessed start can stay out of step to the end.
TEST(JpegBands, SameAsWholeAtEverySamplingTableAndScale) {
    const Source cases[] = {
        noise(1001, 757, "yuvj420p"),
        noise(1001, 757, "yuvj420p", "default"),
        noise(998, 611, "yuvj422p"),
        noise(701, 533, "yuvj444p"),
        noise(70, 50, "yuvj420p"),
        {"gradient", "nullsrc=size=640x480", "geq=lum='255-Y/4':cb=128:cr=128", "yuvj420p",
         "optimal"},
        {"flat", "color=c=white:size=640x480", "null", "yuvj420p", "optimal"},
    };
    ScratchDir dir;
    for (const Source& c : cases) {
        const std::vector<std::uint8_t> jpeg = make_jpeg(dir, c);
        for (const int eighths : {1, 3, 4, 8}) {
            for (const int threads : {2, 3, 7}) {
                SCOPED_TRACE(c.name + " at " + std::to_string(eighths) + "/8 on " +
                             std::to_string(threads) + " threads");
                const BandPlan plan{threads, 0};
                const auto whole = decode(jpeg, eighths, nullptr);
                const auto bands = decode(jpeg, eighths, &plan);
                ASSERT_TRUE(whole);
                ASSERT_TRUE(bands);
                EXPECT_TRUE(*whole == *bands);
            }
        }
    }
}

// A JPEG with the segment `segment` put before its scan header.
std::vector<std::uint8_t> with_segment(std::vector<std::uint8_t> jpeg,
                                       std::vector<std::uint8_t> segment) {
    for (std::size_t i = 2; i + 1 < jpeg.size();
         i += 2 + static_cast<std::size_t>(jpeg[i + 2] << 8 | jpeg[i + 3])) {
        if (jpeg[i + 1] == 0xDA) {
            jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(i), segment.begin(),
                        segment.end());
            break;
        }
    }
    return jpeg;
}

TEST(JpegBands, LeavesToTheWholeDecodingWhatItDoesNotSplit) {
    ScratchDir dir;
    const std::vector<std::uint8_t> jpeg = make_jpeg(dir, noise(640, 480, "yuvj420p"));
    const BandPlan plan{4, 0};
    ASSERT_TRUE(decode(jpeg, 4, &plan));

    std::vector<std::uint8_t> progressive = jpeg;
    const auto frame = std::ranges::search(progressive, std::vector<std::uint8_t>{0xFF, 0xC0});
    ASSERT_FALSE(frame.empty());
    progressive[static_cast<std::size_t>(frame.begin() - progressive.begin()) + 1] = 0xC2;
    std::vector<std::uint8_t> cut(jpeg.begin(),
                                  jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2));
    cut.insert(cut.end(), {0xFF, 0xD9});
    std::vector<std::uint8_t> unended(jpeg.begin(), jpeg.end() - 2);
    struct Case {
        std::string name;
        std::vector<std::uint8_t> jpeg;
        BandPlan plan;
    };
    const Case cases[] = {
        {"progressive frame", progressive, plan},
        {"restart interval", with_segment(jpeg, {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x10}), plan},
        {"data cut short", cut, plan},
        {"no end marker", unended, plan},
        {"one thread", jpeg, BandPlan{1, 0}},
        {"too little data", jpeg, BandPlan{4, jpeg.size()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decode(c.jpeg, 4, &c.plan));
    }
    // A restart interval of zero is none.
    EXPECT_TRUE(decode(with_segment(jpeg, {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x00}), 4, &plan));
}

// A picture whose only codes are 16 zero bits with 15 extra bits: each block
// of zeros takes 64 codes of 31 bits, so an MCU of six blocks walked from the
// end of its short data reads 1,500 bytes of zeros past it.
std::vector<std::uint8_t> longest_codes_jpeg() {
    std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
    jpeg.insert(jpeg.end(), 64, 1);
    // 16 x 32 pixels, Y sampled 2 x 2 and the chroma 1 x 1, all on table 0.
    jpeg.insert(jpeg.end(), {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x20, 0x00, 0x10, 0x03, 0x01, 0x22,
                             0x00, 0x02, 0x11, 0x00, 0x03, 0x11, 0x00});
    for (const std::uint8_t table : {0x00, 0x10}) {
        jpeg.insert(jpeg.end(), {0xFF, 0xC4, 0x00, 0x14, table});
        jpeg.insert(jpeg.end(), 15, 0);
        jpeg.insert(jpeg.end(), {0x01, 0x0F});
    }
    jpeg.insert(jpeg.end(), {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00,
                             0x3F, 0x00});
    jpeg.insert(jpeg.end(), {0x00, 0x00, 0x00, 0x00, 0xFF, 0xD9});
    return jpeg;
}

TEST(JpegBands, AWalkPastTheDataReadsNoFurtherThanItsPadding) {
    const BandPlan plan{2, 0};
    EXPECT_FALSE(decode(longest_codes_jpeg(), 8, &plan));
}

// Damaged data is either refused, and decoded whole by the caller, or read
// exactly as libjpeg-turbo reads it whole.
TEST(JpegBands, DamagedDataIsRefusedOrDecodedAsWhole) {
    ScratchDir dir;
    const std::vector<std::uint8_t> jpeg = make_jpeg(dir, noise(640, 480, "yuvj420p"));
    const BandPlan plan{4, 0};
    int refused = 0;
    for (std::size_t at = jpeg.size() / 7; at < jpeg.size() - 64; at += jpeg.size() / 7) {
        for (const std::uint8_t flip : {0x01, 0x10, 0x5A}) {
            std::vector<std::uint8_t> damaged = jpeg;
            // Neither makes nor breaks a marker.
            if (damaged[at - 1] == 0xFF || damaged[at] == 0xFF || (damaged[at] ^ flip) == 0xFF)
                continue;
            damaged[at] ^= flip;
            SCOPED_TRACE(std::to_string(at) + " ^ " + std::to_string(flip));
            const auto bands = decode(damaged, 4, &plan);
            if (!bands) {
                ++refused;
                continue;
            }
            const auto whole = decode(damaged, 4, nullptr);
            ASSERT_TRUE(whole);
            EXPECT_TRUE(*bands == *whole);
        }
    }
    // Most such damage leaves a code no table holds, or data that ends early.
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace fcapi_detail
