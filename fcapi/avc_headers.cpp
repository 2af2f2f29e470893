#include "fcapi/avc_headers.hpp"

#include <iterator>
#include <vector>

namespace fcapi_detail {

namespace {

// Reads the bits of a parameter set's payload (emulation prevention bytes
// removed), first bit first. Reading past the end fails the reader and
// gives zeros.
class BitReader {
  public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    [[nodiscard]] bool failed() const { return failed_; }

    std::uint32_t bit() {
        if (position_ >= bytes_.size() * 8) {
            failed_ = true;
            return 0;
        }
        const std::uint32_t value = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u;
        ++position_;
        return value;
    }

    std::uint32_t bits(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) value = (value << 1) | bit();
        return value;
    }

    // An unsigned Exp-Golomb code; parameter sets hold none beyond 32 bits.
    std::uint32_t ue() {
        int zeros = 0;
        while (bit() == 0 && !failed_) {
            if (++zeros > 31) {
                failed_ = true;
                return 0;
            }
        }
        return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + bits(zeros));
    }

    // A signed Exp-Golomb code.
    std::int64_t se() {
        const std::uint32_t code = ue();
        return (code & 1u) != 0 ? static_cast<std::int64_t>(code / 2 + 1)
                                : -static_cast<std::int64_t>(code / 2);
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
    bool failed_ = false;
};

// Passes over a scaling list of `size` entries.
void skip_scaling_list(BitReader& reader, int size) {
    std::int64_t last = 8;
    std::int64_t next = 8;
    for (int j = 0; j < size && !reader.failed(); ++j) {
        if (next != 0) next = (last + reader.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

// The profiles whose sequence parameters carry the chroma format, bit depths
// and scaling matrices.
bool has_chroma_format(std::uint32_t profile) {
    switch (profile) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<AvcPicture> avc_picture(std::span<const std::uint8_t> record) {
    // Version 1, profile, compatibility, level, length size, then the count
    // of sequence parameter sets and the first one's length.
    if (record.size() < 8 || record[0] != 1 || (record[5] & 0x1F) == 0) return std::nullopt;
    const std::size_t length = (static_cast<std::size_t>(record[6]) << 8) | record[7];
    if (length < 2 || record.size() < 8 + length || (record[8] & 0x1F) != 7) return std::nullopt;
    // The set without its NAL unit header and emulation prevention bytes.
    std::vector<std::uint8_t> payload;
    payload.reserve(length);
    int zeros = 0;
    for (const std::uint8_t byte : record.subspan(9, length - 1)) {
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        payload.push_back(byte);
    }

    BitReader reader(payload);
    const std::uint32_t profile = reader.bits(8);
    reader.bits(16);  // constraint flags, level
    reader.ue();      // set id
    std::uint32_t chroma_format = 1;
    bool separate_planes = false;
    if (has_chroma_format(profile)) {
        chroma_format = reader.ue();
        if (chroma_format > 3) return std::nullopt;
        if (chroma_format == 3) separate_planes = reader.bit() != 0;
        reader.ue();   // luma bit depth
        reader.ue();   // chroma bit depth
        reader.bit();  // lossless bypass
        if (reader.bit() != 0) {
            for (int i = 0; i < (chroma_format != 3 ? 8 : 12); ++i) {
                if (reader.bit() != 0) skip_scaling_list(reader, i < 6 ? 16 : 64);
            }
        }
    }
    reader.ue();  // frame number size
    const std::uint32_t order_type = reader.ue();
    if (order_type == 0) {
        reader.ue();
    } else if (order_type == 1) {
        reader.bit();
        reader.se();
        reader.se();
        const std::uint32_t cycle = reader.ue();
        if (cycle > 255) return std::nullopt;
        for (std::uint32_t i = 0; i < cycle; ++i) reader.se();
    } else if (order_type != 2) {
        return std::nullopt;
    }
    reader.ue();   // reference frames
    reader.bit();  // gaps allowed
    const std::uint64_t width_in_blocks = std::uint64_t{reader.ue()} + 1;
    const std::uint64_t height_in_units = std::uint64_t{reader.ue()} + 1;
    const bool frames_only = reader.bit() != 0;
    if (!frames_only) reader.bit();        // adaptive frame and field blocks
    reader.bit();                          // direct 8x8 inference
    std::uint64_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
    if (reader.bit() != 0) {
        for (std::uint64_t& side : crop) side = reader.ue();
    }
    if (reader.failed()) return std::nullopt;

    // Cropping counts chroma samples, and field pairs' rows twice.
    const bool chroma = chroma_format != 0 && !separate_planes;
    const std::uint64_t unit_x = chroma && chroma_format != 3 ? 2 : 1;
    const std::uint64_t unit_y = (chroma && chroma_format == 1 ? 2 : 1) * (frames_only ? 1 : 2);
    const std::uint64_t width = width_in_blocks * 16;
    const std::uint64_t height = height_in_units * 16 * (frames_only ? 1 : 2);
    const std::uint64_t crop_x = unit_x * (crop[0] + crop[1]);
    const std::uint64_t crop_y = unit_y * (crop[2] + crop[3]);
    if (width > 65536 || height > 65536 || crop_x >= width || crop_y >= height) return std::nullopt;
    AvcPicture picture{
        .size = {static_cast<int>(width - crop_x), static_cast<int>(height - crop_y)}};

    // The usability information, when present, opens with the pixel shape:
    // one of the standard's table, or its own width and height.
    if (reader.bit() != 0 && reader.bit() != 0) {
        static constexpr std::pair<int, int> k_shapes[] = {
            {0, 0},   {1, 1},    {12, 11}, {10, 11}, {16, 11}, {40, 33},
            {24, 11}, {20, 11},  {32, 11}, {80, 33}, {18, 11}, {15, 11},
            {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};
        const std::uint32_t index = reader.bits(8);
        std::pair<int, int> shape{0, 0};
        if (index == 255) {
            shape.first = static_cast<int>(reader.bits(16));
            shape.second = static_cast<int>(reader.bits(16));
        } else if (index < std::size(k_shapes)) {
            shape = k_shapes[index];
        }
        if (!reader.failed() && shape.first > 0 && shape.second > 0) picture.sample_aspect = shape;
    }
    return picture;
}

}  // namespace fcapi_detail
