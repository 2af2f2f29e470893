#include "fcapi/jpeg_bands.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace fcapi_detail {

namespace {

// Huffman codes up to this long are found by one look-up.
constexpr int k_look_bits = 9;
// AC codes whose code and extra bits together are at most this long are
// stepped over by one look-up.
constexpr int k_ac_look_bits = 12;
// Pictures of more MCUs are decoded whole: the walks keep a mark of 32 bytes
// for each MCU, and a picture whose MCUs take a few bits each would make
// them many times larger than its data. 12 MP photos have 47,000 to 190,000.
constexpr std::size_t k_max_mcus = std::size_t{1} << 20;
// libjpeg's limit on the blocks of one MCU.
constexpr int k_max_blocks_in_mcu = 10;
// Zero bytes after the compressed data. The walk checks its position once per
// MCU, and one MCU reads at most 64 codes of at most 31 bits a block, and a
// window of 8 bytes past the last, so a walk that has run off the end reads
// only these before it notices.
constexpr std::size_t k_padding = k_max_blocks_in_mcu * 64 * 31 / 8 + 16;
// Largest DC value magnitude that a band's first blocks can be given: what
// an 8-bit picture's DC difference can hold.
constexpr std::int64_t k_max_dc = 2047;

// One Huffman table, for walking the data and for writing DC codes anew.
struct HuffTable {
    bool defined = false;
    // By the next k_look_bits bits: (length << 8) | symbol; 0 when the code is
    // longer, or when there is none.
    std::array<std::uint16_t, 1 << k_look_bits> fast{};
    // The largest code of each length, -1 for none; a code's symbol is at
    // symbols[code + offset[length]].
    std::array<std::int32_t, 17> maxcode{};
    std::array<std::int32_t, 17> offset{};
    std::array<std::uint8_t, 256> symbols{};
    // As the table segment gives them: the codes of each length, and their
    // symbols (the first `total` of `symbols`).
    std::array<std::uint8_t, 16> counts{};
    std::size_t total = 0;
    // Each symbol's code and its length, 0 when the symbol has none.
    std::array<std::uint16_t, 256> code{};
    std::array<std::uint8_t, 256> length{};
    // For AC tables, by the next k_ac_look_bits bits: the bits that the code
    // and its extra bits take, and (<< 8) how far it moves through the block
    // (64 for the end of the block); 0 when they take more bits.
    std::array<std::uint16_t, 1 << k_ac_look_bits> ac_step{};
};

// Builds the canonical codes of a table segment's `counts` (codes of each
// length 1 to 16) and `symbols`; false when the codes do not fit.
bool build_table(const std::uint8_t* counts, const std::uint8_t* symbols, std::size_t total,
                 HuffTable& table) {
    table = HuffTable{};
    std::copy_n(counts, 16, table.counts.begin());
    table.total = total;
    std::int32_t code = 0;
    std::size_t k = 0;
    for (int length = 1; length <= 16; ++length) {
        const int count = counts[length - 1];
        table.offset[length] = static_cast<std::int32_t>(k) - code;
        for (int i = 0; i < count; ++i, ++k, ++code) {
            if (k >= total || code >= (1 << length)) return false;
            const std::uint8_t symbol = symbols[k];
            table.symbols[k] = symbol;
            if (table.length[symbol] == 0) {
                table.code[symbol] = static_cast<std::uint16_t>(code);
                table.length[symbol] = static_cast<std::uint8_t>(length);
            }
            if (length <= k_look_bits) {
                const int shift = k_look_bits - length;
                std::fill_n(table.fast.begin() + (code << shift), 1 << shift,
                            static_cast<std::uint16_t>(length << 8 | symbol));
            }
        }
        table.maxcode[length] = count > 0 ? code - 1 : -1;
        code <<= 1;
    }
    // No code may be all ones.
    if (table.maxcode[16] >= 0xFFFF) return false;
    table.defined = true;
    return true;
}

// The 64 bits from bit `pos` of `data`, first bit highest; at least the
// first 57 are the data's.
std::uint64_t window_at(const std::uint8_t* data, std::uint64_t pos) {
    std::uint64_t word;
    std::memcpy(&word, data + (pos >> 3), sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    return word << (pos & 7);
}

// (length << 8) | symbol of the code at the top of `window`; 0 when the
// table has no such code.
unsigned decode(const HuffTable& table, std::uint64_t window) {
    if (const unsigned fast = table.fast[window >> (64 - k_look_bits)]; fast != 0) return fast;
    for (int length = k_look_bits + 1; length <= 16; ++length) {
        const auto code = static_cast<std::int32_t>(window >> (64 - length));
        if (code <= table.maxcode[length]) {
            return static_cast<unsigned>(length << 8) |
                   table.symbols[static_cast<std::size_t>(code + table.offset[length])];
        }
    }
    return 0;
}

// How far an AC code's `symbol` moves through a block: past its run of
// zeros and its coefficient, past sixteen zeros, or to the end.
unsigned ac_advance(unsigned symbol) {
    if ((symbol & 0xF) != 0) return (symbol >> 4) + 1;
    return symbol == 0xF0 ? 16 : 64;
}

void build_ac_steps(HuffTable& table) {
    for (std::uint64_t bits = 0; bits < table.ac_step.size(); ++bits) {
        const unsigned code = decode(table, bits << (64 - k_ac_look_bits));
        const unsigned taken = (code >> 8) + (code & 0xF);
        if (code != 0 && taken <= k_ac_look_bits) {
            table.ac_step[bits] = static_cast<std::uint16_t>(ac_advance(code & 0xFF) << 8 | taken);
        }
    }
}

// Walks the codes of one block from bit `pos`, as libjpeg reads them, and
// leaves `pos` after them; `diff` is the block's DC difference and `dc_end`
// where its AC codes start. False on a code the tables do not hold.
bool walk_block(const std::uint8_t* data, std::uint64_t& pos, const HuffTable& dc,
                const HuffTable& ac, std::int32_t& diff, std::uint64_t& dc_end) {
    std::uint64_t window = window_at(data, pos);
    unsigned code = decode(dc, window);
    if (code == 0 || (code & 0xFF) > 15) return false;
    unsigned size = code & 0xFF;
    window <<= code >> 8;
    diff = 0;
    if (size != 0) {
        const auto bits = static_cast<std::int32_t>(window >> (64 - size));
        diff = bits < (1 << (size - 1)) ? bits - (1 << size) + 1 : bits;
        window <<= size;
    }
    unsigned used = (code >> 8) + size;
    dc_end = pos + used;
    for (int k = 1; k < 64;) {
        // A code and its extra bits take at most 31 of the 57 bits a window holds.
        if (used > 57 - 31) {
            pos += used;
            window = window_at(data, pos);
            used = 0;
        }
        if (const unsigned step = ac.ac_step[window >> (64 - k_ac_look_bits)]; step != 0) {
            window <<= step & 0xFF;
            used += step & 0xFF;
            k += static_cast<int>(step >> 8);
            continue;
        }
        code = decode(ac, window);
        if (code == 0) return false;
        const unsigned taken = (code >> 8) + (code & 0xF);
        window <<= taken;
        used += taken;
        k += static_cast<int>(ac_advance(code & 0xFF));
    }
    pos += used;
    return true;
}

// Bits written first-highest into a JPEG's compressed data, with a zero byte
// after each 0xFF, into a buffer the caller has made large enough: twice the
// bytes of the bits put, and 8 more.
class BitWriter {
  public:
    explicit BitWriter(std::uint8_t* out) : out_(out) {}

    // Appends the low `count` (at most 32) bits of `bits`.
    void put(std::uint64_t bits, unsigned count) {
        if (count == 0) return;
        held_ = held_ << count | (bits & ((std::uint64_t{1} << count) - 1));
        count_ += count;
        while (count_ >= 8) {
            count_ -= 8;
            put_byte(static_cast<std::uint8_t>(held_ >> count_));
        }
    }

    // Appends bits [from, to) of `data`, seven bytes at a time where none of
    // them is 0xFF.
    void copy(const std::uint8_t* data, std::uint64_t from, std::uint64_t to) {
        constexpr std::uint64_t low7 = 0x00FF'FFFF'FFFF'FFFF;
        constexpr std::uint64_t ones = 0x0001'0101'0101'0101;
        constexpr std::uint64_t highs = 0x0080'8080'8080'8080;
        for (; to - from >= 56; from += 56) {
            const std::uint64_t bytes =
                (held_ << (56 - count_) | window_at(data, from) >> (8 + count_)) & low7;
            held_ = count_ == 0 ? 0 : window_at(data, from + 56 - count_) >> (64 - count_);
            // A byte of `inverse` is zero where one of `bytes` is 0xFF.
            const std::uint64_t inverse = ~bytes & low7;
            if (((inverse - ones) & ~inverse & highs) == 0) {
                const std::uint64_t big = std::endian::native == std::endian::little
                                              ? std::byteswap(bytes << 8)
                                              : bytes << 8;
                std::memcpy(out_ + size_, &big, sizeof big);
                size_ += 7;
            } else {
                for (int shift = 48; shift >= 0; shift -= 8)
                    put_byte(static_cast<std::uint8_t>(bytes >> shift));
            }
        }
        for (; to - from >= 32; from += 32) put(window_at(data, from) >> 32, 32);
        if (from < to)
            put(window_at(data, from) >> (64 - (to - from)), static_cast<unsigned>(to - from));
    }

    // Appends the DC difference `value` (at most k_max_dc across) in
    // `table`'s code, which the table holds.
    void put_dc(const HuffTable& table, std::int64_t value) {
        const auto size =
            static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(std::abs(value))));
        put(table.code[size], table.length[size]);
        put(static_cast<std::uint64_t>(value < 0 ? value - 1 : value), size);
    }

    // Fills the last byte with ones, as an encoder pads, and ends the
    // picture; returns the bytes written.
    std::size_t finish() {
        if (count_ > 0) put(0xFF, 8 - count_);
        out_[size_++] = 0xFF;
        out_[size_++] = 0xD9;
        return size_;
    }

  private:
    void put_byte(std::uint8_t byte) {
        out_[size_++] = byte;
        if (byte == 0xFF) out_[size_++] = 0;
    }

    std::uint8_t* out_;
    std::size_t size_ = 0;
    std::uint64_t held_ = 0;
    unsigned count_ = 0;
};

struct Component {
    int id = 0;
    int h = 1;
    int v = 1;
    int dc_table = -1;
    int ac_table = -1;
};

// What the walk needs of a picture's headers.
struct Layout {
    int width = 0;
    int height = 0;
    std::size_t height_field = 0;  // where the frame header holds the height
    std::size_t scan_header = 0;   // where the scan header starts
    std::size_t scan_start = 0;    // the first byte of compressed data
    std::vector<Component> components;
    std::array<HuffTable, 4> dc;
    std::array<HuffTable, 4> ac;
    // The component of each block of an MCU, in the order they are coded.
    std::array<int, k_max_blocks_in_mcu> block_component{};
    int blocks_in_mcu = 0;
    int mcus_per_row = 0;
    int mcu_rows = 0;
    int mcu_height = 0;  // in pixels of the whole picture
};

int read16(const std::uint8_t* p) { return p[0] << 8 | p[1]; }

int ceil_div(int a, int b) { return (a + b - 1) / b; }

// Reads the headers up to the scan: a baseline or extended Huffman frame of
// 8-bit samples, one or three components, all in one scan, and no restart
// interval. Anything else is left to libjpeg-turbo whole.
std::unique_ptr<Layout> read_layout(std::span<const std::uint8_t> jpeg) {
    const std::uint8_t* d = jpeg.data();
    const std::size_t n = jpeg.size();
    if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return nullptr;
    auto layout = std::make_unique<Layout>();
    bool have_frame = false;
    std::size_t pos = 2;
    for (;;) {
        if (pos + 1 >= n || d[pos] != 0xFF) return nullptr;
        while (pos + 1 < n && d[pos + 1] == 0xFF) ++pos;
        if (pos + 4 > n) return nullptr;
        const int marker = d[pos + 1];
        const int length = read16(d + pos + 2);
        if (length < 2 || pos + 2 + static_cast<std::size_t>(length) > n) return nullptr;
        const std::uint8_t* s = d + pos + 4;
        const auto size = static_cast<std::size_t>(length - 2);
        switch (marker) {
            case 0xC0:
            case 0xC1: {
                if (have_frame || size < 6 || s[0] != 8) return nullptr;
                const int count = s[5];
                if ((count != 1 && count != 3) || size != 6 + 3 * static_cast<std::size_t>(count))
                    return nullptr;
                layout->height = read16(s + 1);
                layout->width = read16(s + 3);
                if (layout->width == 0 || layout->height == 0) return nullptr;
                layout->height_field = pos + 5;
                for (int i = 0; i < count; ++i) {
                    Component c{s[6 + 3 * i], s[7 + 3 * i] >> 4, s[7 + 3 * i] & 15};
                    if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) return nullptr;
                    layout->components.push_back(c);
                }
                have_frame = true;
                break;
            }
            case 0xC4:
                for (std::size_t q = 0; q < size;) {
                    if (q + 17 > size) return nullptr;
                    const int table_class = s[q] >> 4;
                    const int id = s[q] & 15;
                    if (table_class > 1 || id > 3) return nullptr;
                    std::size_t total = 0;
                    for (int i = 1; i <= 16; ++i) total += s[q + static_cast<std::size_t>(i)];
                    if (total > 256 || q + 17 + total > size) return nullptr;
                    HuffTable& table =
                        (table_class == 0 ? layout->dc : layout->ac)[static_cast<std::size_t>(id)];
                    if (!build_table(s + q + 1, s + q + 17, total, table)) return nullptr;
                    if (table_class == 1) build_ac_steps(table);
                    q += 17 + total;
                }
                break;
            case 0xDD:
                if (size != 2 || read16(s) != 0) return nullptr;
                break;
            case 0xDA: {
                if (!have_frame || size < 1) return nullptr;
                const std::size_t count = s[0];
                if (count != layout->components.size() || size != 4 + 2 * count) return nullptr;
                if (s[1 + 2 * count] != 0 || s[2 + 2 * count] != 63 || s[3 + 2 * count] != 0)
                    return nullptr;
                std::vector<bool> used(count, false);
                int hmax = 1;
                int vmax = 1;
                for (const Component& c : layout->components) {
                    hmax = std::max(hmax, c.h);
                    vmax = std::max(vmax, c.v);
                }
                for (std::size_t i = 0; i < count; ++i) {
                    const auto it =
                        std::ranges::find(layout->components, s[1 + 2 * i], &Component::id);
                    if (it == layout->components.end()) return nullptr;
                    const auto index = static_cast<std::size_t>(it - layout->components.begin());
                    if (used[index]) return nullptr;
                    used[index] = true;
                    it->dc_table = s[2 + 2 * i] >> 4;
                    it->ac_table = s[2 + 2 * i] & 15;
                    if (it->dc_table > 3 || it->ac_table > 3 ||
                        !layout->dc[static_cast<std::size_t>(it->dc_table)].defined ||
                        !layout->ac[static_cast<std::size_t>(it->ac_table)].defined) {
                        return nullptr;
                    }
                    // One component is coded block by block, in its own grid.
                    const int blocks = count == 1 ? 1 : it->h * it->v;
                    if (layout->blocks_in_mcu + blocks > k_max_blocks_in_mcu) return nullptr;
                    for (int b = 0; b < blocks; ++b) {
                        layout->block_component[static_cast<std::size_t>(layout->blocks_in_mcu++)] =
                            static_cast<int>(index);
                    }
                }
                if (count == 1) {
                    layout->mcus_per_row = ceil_div(layout->width, 8);
                    layout->mcu_rows = ceil_div(layout->height, 8);
                    layout->mcu_height = 8;
                } else {
                    layout->mcus_per_row = ceil_div(layout->width, 8 * hmax);
                    layout->mcu_rows = ceil_div(layout->height, 8 * vmax);
                    layout->mcu_height = 8 * vmax;
                }
                layout->scan_header = pos;
                layout->scan_start = pos + 2 + static_cast<std::size_t>(length);
                return layout;
            }
            case 0xC2:
            case 0xC3:
            case 0xC5:
            case 0xC6:
            case 0xC7:
            case 0xC9:
            case 0xCA:
            case 0xCB:
            case 0xCC:
            case 0xCD:
            case 0xCE:
            case 0xCF:
            case 0xDC:
            case 0xD8:
            case 0xD9:
                return nullptr;
            default:
                if (marker >= 0xD0 && marker <= 0xD7) return nullptr;
                break;
        }
        pos += 2 + static_cast<std::size_t>(length);
    }
}

// The compressed data with its stuffed zero bytes taken out, followed by
// k_padding zero bytes; empty unless the data ends at the picture's end.
std::vector<std::uint8_t> unstuffed_scan(std::span<const std::uint8_t> jpeg, std::size_t start,
                                         std::uint64_t& bits) {
    std::vector<std::uint8_t> data;
    data.reserve(jpeg.size() - start + k_padding);
    const std::uint8_t* d = jpeg.data();
    const std::size_t n = jpeg.size();
    for (std::size_t i = start;;) {
        const auto* ff = static_cast<const std::uint8_t*>(std::memchr(d + i, 0xFF, n - i));
        if (ff == nullptr) return {};
        const auto j = static_cast<std::size_t>(ff - d);
        data.insert(data.end(), d + i, ff);
        if (j + 1 >= n) return {};
        if (d[j + 1] == 0) {
            data.push_back(0xFF);
            i = j + 2;
            continue;
        }
        std::size_t k = j;
        while (k + 1 < n && d[k + 1] == 0xFF) ++k;
        if (k + 1 >= n || d[k + 1] != 0xD9) return {};
        break;
    }
    bits = std::uint64_t{data.size()} * 8;
    data.resize(data.size() + k_padding, 0);
    return data;
}

// Where a band starts: its first MCU row, the bit its codes start at, and the
// DC value of the block before it in each component.
struct BandStart {
    int mcu_row = 0;
    std::uint64_t pos = 0;
    std::array<std::int64_t, 3> dc{};
};

struct HandleFree {
    void operator()(void* handle) const { tjDestroy(handle); }
};

// `table` with `sizes` (DC difference sizes it has no code for) added as
// codes 16 bits long. Canonical codes fill from the bottom up, so the codes
// the table had keep their bits, and the new ones take space no code used.
std::optional<HuffTable> with_sizes(const HuffTable& table,
                                    const std::vector<std::uint8_t>& sizes) {
    std::array<std::uint8_t, 16> counts = table.counts;
    if (counts[15] + sizes.size() > 255 || table.total + sizes.size() > 256) return std::nullopt;
    counts[15] = static_cast<std::uint8_t>(counts[15] + sizes.size());
    std::vector<std::uint8_t> symbols(
        table.symbols.begin(), table.symbols.begin() + static_cast<std::ptrdiff_t>(table.total));
    symbols.insert(symbols.end(), sizes.begin(), sizes.end());
    HuffTable wider;
    if (!build_table(counts.data(), symbols.data(), symbols.size(), wider)) return std::nullopt;
    return wider;
}

// Cuts MCU rows [start.mcu_row, end_row), whose codes end at bit `end`, out
// as a picture of their own, and decodes it into the band's rows of `planes`.
bool decode_band(std::span<const std::uint8_t> jpeg, const Layout& layout, const std::uint8_t* data,
                 const BandStart& start, int end_row, std::uint64_t end, int eighths, int width,
                 std::uint8_t* const planes[3], const int strides[3]) {
    const int rows =
        std::min(end_row * layout.mcu_height, layout.height) - start.mcu_row * layout.mcu_height;

    // The first MCU's first block of each component takes its DC value from
    // the block above the band, and the band's decoder starts from zero: its
    // DC difference is written anew as the value itself.
    struct Block {
        std::uint64_t start = 0;
        std::uint64_t dc_end = 0;
        std::uint64_t end = 0;
        std::int64_t rebased = 0;
        bool first = false;
    };
    std::array<Block, k_max_blocks_in_mcu> blocks{};
    std::array<bool, 3> seen{};
    std::array<std::vector<std::uint8_t>, 4> missing;  // sizes each DC table has no code for
    std::uint64_t pos = start.pos;
    for (int b = 0; b < layout.blocks_in_mcu; ++b) {
        Block& block = blocks[static_cast<std::size_t>(b)];
        const auto c =
            static_cast<std::size_t>(layout.block_component[static_cast<std::size_t>(b)]);
        const Component& component = layout.components[c];
        const auto dc_table = static_cast<std::size_t>(component.dc_table);
        std::int32_t diff = 0;
        block.start = pos;
        if (!walk_block(data, pos, layout.dc[dc_table],
                        layout.ac[static_cast<std::size_t>(component.ac_table)], diff,
                        block.dc_end)) {
            return false;
        }
        block.end = pos;
        if (seen[c]) continue;
        seen[c] = true;
        block.first = true;
        block.rebased = start.dc[c] + diff;
        if (block.rebased < -k_max_dc || block.rebased > k_max_dc) return false;
        const auto size = static_cast<std::uint8_t>(
            std::bit_width(static_cast<std::uint64_t>(std::abs(block.rebased))));
        if (layout.dc[dc_table].length[size] == 0 &&
            std::ranges::find(missing[dc_table], size) == missing[dc_table].end()) {
            missing[dc_table].push_back(size);
        }
    }
    if (pos > end) return false;

    // A DC table without a code for a value's size gets one, in a table
    // segment just before the scan that replaces the photo's.
    std::array<std::optional<HuffTable>, 4> wider;
    std::vector<std::uint8_t> tables;
    for (std::size_t t = 0; t < missing.size(); ++t) {
        if (missing[t].empty()) continue;
        wider[t] = with_sizes(layout.dc[t], missing[t]);
        if (!wider[t]) return false;
        tables.push_back(static_cast<std::uint8_t>(t));
        tables.insert(tables.end(), wider[t]->counts.begin(), wider[t]->counts.end());
        tables.insert(tables.end(), wider[t]->symbols.begin(),
                      wider[t]->symbols.begin() + static_cast<std::ptrdiff_t>(wider[t]->total));
    }

    const std::size_t header = layout.scan_start + (tables.empty() ? 0 : tables.size() + 4);
    // Each byte of data may need a zero after it, and each of the first
    // MCU's rewritten DC codes takes at most 27 bits.
    const std::size_t capacity =
        header + 2 * ((end - start.pos) / 8 + 4 * k_max_blocks_in_mcu) + 16;
    const std::unique_ptr<std::uint8_t[]> band(new std::uint8_t[capacity]);
    std::uint8_t* out = std::copy_n(jpeg.begin(), layout.scan_header, band.get());
    band[layout.height_field] = static_cast<std::uint8_t>(rows >> 8);
    band[layout.height_field + 1] = static_cast<std::uint8_t>(rows & 0xFF);
    if (!tables.empty()) {
        const std::size_t length = tables.size() + 2;
        *out++ = 0xFF;
        *out++ = 0xC4;
        *out++ = static_cast<std::uint8_t>(length >> 8);
        *out++ = static_cast<std::uint8_t>(length & 0xFF);
        out = std::copy(tables.begin(), tables.end(), out);
    }
    out = std::copy(jpeg.begin() + static_cast<std::ptrdiff_t>(layout.scan_header),
                    jpeg.begin() + static_cast<std::ptrdiff_t>(layout.scan_start), out);

    BitWriter writer(out);
    for (int b = 0; b < layout.blocks_in_mcu; ++b) {
        const Block& block = blocks[static_cast<std::size_t>(b)];
        if (!block.first) {
            writer.copy(data, block.start, block.end);
            continue;
        }
        const auto dc_table =
            static_cast<std::size_t>(layout
                                         .components[static_cast<std::size_t>(
                                             layout.block_component[static_cast<std::size_t>(b)])]
                                         .dc_table);
        writer.put_dc(wider[dc_table] ? *wider[dc_table] : layout.dc[dc_table], block.rebased);
        writer.copy(data, block.dc_end, block.end);
    }
    writer.copy(data, pos, end);
    const std::size_t size = header + writer.finish();

    const std::unique_ptr<void, HandleFree> handle(tjInitDecompress());
    if (!handle) return false;
    const tjscalingfactor factor{eighths, 8};
    std::uint8_t* band_planes[3] = {};
    for (std::size_t c = 0; c < layout.components.size(); ++c) {
        // An MCU row is 8 sample rows of a component per vertical sampling
        // factor when the scan interleaves, and one block row when it does not.
        const int v = layout.components.size() == 1 ? 1 : layout.components[c].v;
        const auto first_row = static_cast<std::ptrdiff_t>(start.mcu_row) * v * eighths;
        band_planes[c] = planes[c] + first_row * strides[c];
    }
    return tjDecompressToYUVPlanes(handle.get(), band.get(), static_cast<unsigned long>(size),
                                   band_planes, width, const_cast<int*>(strides),
                                   TJSCALED(rows, factor), 0) == 0;
}

// An MCU's start as a walk passed it: the bit, and the sums of the DC
// differences of each component since the walk began.
struct Mark {
    std::uint64_t pos = 0;
    std::array<std::int64_t, 3> dc{};
};

// What one walk through the codes saw.
struct Walk {
    std::vector<Mark> marks;
    // Indexes of the marks that follow a code no table holds, which a walk
    // from a guessed start steps over by one bit.
    std::vector<std::size_t> recoveries;
    // A walk from a known start met a code no table holds.
    bool failed = false;
};

// Walks whole MCUs from bit `pos`, marking each start, until a mark at or
// past `stop` or past the data's `bits`, `max_marks` marks, or a mark at a
// start that `meet` holds. A walk from a `guessed` start, which may
// be out of step, steps over codes no table holds; one from a known start
// fails on them.
void walk(const Layout& layout, const std::uint8_t* data, std::uint64_t bits, std::uint64_t pos,
          std::uint64_t stop, bool guessed, const std::vector<Mark>* meet, std::size_t max_marks,
          Walk& out) {
    std::array<std::int64_t, 3> dc{};
    std::size_t next_meet = 0;
    for (;;) {
        out.marks.push_back(Mark{pos, dc});
        if (pos >= stop || pos > bits || out.marks.size() >= max_marks) return;
        if (meet != nullptr && out.marks.size() > 1) {
            while (next_meet < meet->size() && (*meet)[next_meet].pos < pos) ++next_meet;
            if (next_meet < meet->size() && (*meet)[next_meet].pos == pos) return;
        }
        for (int b = 0; b < layout.blocks_in_mcu; ++b) {
            const auto c =
                static_cast<std::size_t>(layout.block_component[static_cast<std::size_t>(b)]);
            const Component& component = layout.components[c];
            const std::uint64_t block_start = pos;
            std::int32_t diff = 0;
            std::uint64_t dc_end = 0;
            if (!walk_block(data, pos, layout.dc[static_cast<std::size_t>(component.dc_table)],
                            layout.ac[static_cast<std::size_t>(component.ac_table)], diff,
                            dc_end)) {
                if (!guessed) {
                    out.failed = true;
                    return;
                }
                out.recoveries.push_back(out.marks.size());
                pos = block_start + 1;
                continue;
            }
            dc[c] += diff;
        }
    }
}

// A run of marks known to be in step: marks [first, last] of `walk`, the
// first being MCU `mcu` of the picture, and the DC values there those of the
// walk's sums plus `dc`.
struct Piece {
    const Walk* walk = nullptr;
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t mcu = 0;
    std::array<std::int64_t, 3> dc{};

    [[nodiscard]] std::size_t end_mcu() const { return mcu + (last - first); }
    [[nodiscard]] BandStart at(std::size_t index, int mcus_per_row) const {
        const Mark& mark = walk->marks[first + (index - mcu)];
        BandStart start{static_cast<int>(index / static_cast<std::size_t>(mcus_per_row)), mark.pos,
                        dc};
        for (std::size_t c = 0; c < 3; ++c) start.dc[c] += mark.dc[c];
        return start;
    }
};

// Walks the picture's codes on `threads` threads: the first from the start,
// the others from evenly spaced guesses, and then joins their marks from the
// point where each falls in step with the one before, walking from a known
// start where it has not. Empty when the data is damaged or ends early.
std::vector<BandStart> find_band_starts(const Layout& layout, const std::uint8_t* data,
                                        std::uint64_t bits, int threads, int bands) {
    const std::size_t mcus =
        static_cast<std::size_t>(layout.mcus_per_row) * static_cast<std::size_t>(layout.mcu_rows);
    const auto count = static_cast<std::size_t>(threads);
    std::vector<Walk> walks(count);
    {
        std::vector<std::jthread> guesses;
        guesses.reserve(count);
        for (std::size_t i = 1; i < count; ++i) {
            const std::uint64_t from = bits * i / count;
            const std::uint64_t stop = i + 1 < count ? bits * (i + 1) / count : bits;
            guesses.emplace_back([&, i, from, stop] {
                walk(layout, data, bits, from, stop, true, nullptr, mcus + 1, walks[i]);
            });
        }
        walk(layout, data, bits, 0, count > 1 ? bits / count : bits, false, nullptr, mcus + 1,
             walks[0]);
    }
    if (walks[0].failed) return {};

    std::deque<Walk> extra;
    std::vector<Piece> pieces{
        Piece{&walks[0], 0, std::min(walks[0].marks.size() - 1, mcus), 0, {}}};
    const auto end_mark = [&] { return pieces.back().walk->marks[pieces.back().last]; };
    // Walks on from the last known mark until `meet` holds the start reached.
    const auto walk_on = [&](const std::vector<Mark>* meet, std::uint64_t stop) {
        const std::size_t mcu = pieces.back().end_mcu();
        const BandStart here = pieces.back().at(mcu, layout.mcus_per_row);
        Walk& more = extra.emplace_back();
        walk(layout, data, bits, here.pos, stop, false, meet, mcus - mcu + 1, more);
        if (more.failed) return false;
        pieces.push_back(Piece{&more, 0, more.marks.size() - 1, mcu, here.dc});
        return true;
    };
    for (std::size_t i = 1; i < count && pieces.back().end_mcu() < mcus; ++i) {
        const std::vector<Mark>& marks = walks[i].marks;
        const auto in_step = [&] {
            const std::uint64_t pos = end_mark().pos;
            const auto it = std::ranges::lower_bound(marks, pos, {}, &Mark::pos);
            return it != marks.end() && it->pos == pos
                       ? std::optional(static_cast<std::size_t>(it - marks.begin()))
                       : std::nullopt;
        };
        std::optional<std::size_t> from = in_step();
        if (!from) {
            if (!walk_on(&marks, marks.back().pos)) return {};
            from = in_step();
            if (!from) continue;
        }
        const Piece& before = pieces.back();
        const std::size_t mcu = before.end_mcu();
        const std::size_t last = std::min(marks.size() - 1, *from + (mcus - mcu));
        // A guessed walk that stepped over a code after falling in step met
        // damaged data.
        if (std::ranges::any_of(walks[i].recoveries,
                                [&](std::size_t r) { return r > *from && r <= last; })) {
            return {};
        }
        Piece piece{&walks[i], *from, last, mcu, before.at(mcu, layout.mcus_per_row).dc};
        for (std::size_t c = 0; c < 3; ++c) piece.dc[c] -= marks[*from].dc[c];
        pieces.push_back(piece);
    }
    if (pieces.back().end_mcu() < mcus && !walk_on(nullptr, bits)) return {};
    if (pieces.back().end_mcu() != mcus || end_mark().pos > bits) return {};

    std::vector<BandStart> starts;
    const int rows_per_band = ceil_div(layout.mcu_rows, bands);
    for (int row = 0; row < layout.mcu_rows; row += rows_per_band) {
        const std::size_t mcu =
            static_cast<std::size_t>(row) * static_cast<std::size_t>(layout.mcus_per_row);
        const auto piece =
            std::ranges::find_if(pieces, [&](const Piece& p) { return mcu <= p.end_mcu(); });
        starts.push_back(piece->at(mcu, layout.mcus_per_row));
    }
    starts.push_back(pieces.back().at(mcus, layout.mcus_per_row));
    return starts;
}

}  // namespace

BandPlan default_band_plan() {
    BandPlan plan;
    // On two processors the walk and the bands take as long as one whole
    // decoding, for more processor time.
    if (const unsigned processors = std::thread::hardware_concurrency(); processors >= 4) {
        plan.threads = static_cast<int>(std::min(processors, 8U));
    }
    return plan;
}

bool decode_jpeg_in_bands(std::span<const std::uint8_t> jpeg, int eighths, int width, int height,
                          std::uint8_t* const planes[3], const int strides[3],
                          const BandPlan& plan) {
    try {
        if (plan.threads < 2) return false;
        const std::unique_ptr<Layout> layout = read_layout(jpeg);
        if (!layout || jpeg.size() - layout->scan_start < plan.min_scan_bytes) return false;
        const tjscalingfactor factor{eighths, 8};
        if (TJSCALED(layout->width, factor) != width ||
            TJSCALED(layout->height, factor) != height ||
            static_cast<std::size_t>(layout->mcus_per_row) *
                    static_cast<std::size_t>(layout->mcu_rows) >
                k_max_mcus) {
            return false;
        }
        std::uint64_t bits = 0;
        const std::vector<std::uint8_t> data = unstuffed_scan(jpeg, layout->scan_start, bits);
        if (data.empty()) return false;
        const int bands = std::min(plan.threads, layout->mcu_rows);
        if (bands < 2) return false;
        const std::vector<BandStart> starts =
            find_band_starts(*layout, data.data(), bits, plan.threads, bands);
        if (starts.size() < 2) return false;

        std::atomic<bool> failed{false};
        {
            std::vector<std::jthread> workers;
            workers.reserve(starts.size());
            for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
                workers.emplace_back([&, b] {
                    if (!decode_band(jpeg, *layout, data.data(), starts[b], starts[b + 1].mcu_row,
                                     starts[b + 1].pos, eighths, width, planes, strides)) {
                        failed = true;
                    }
                });
            }
        }
        return !failed;
    } catch (...) {
        return false;
    }
}

}  // namespace fcapi_detail
