/*
 * Turns a watcher batch into the paths the workspace receives. `summarize_paths` skips access and
 * remove changes and keeps the first spelling of each path, keyed by `same_path_key`.
 * `drop_verbatim_prefix` strips the verbatim prefix only after the whole text passes a UTF-16
 * length check and every component passes `is_plain_name`. `is_plain_name` relies on `utf16_units`
 * and `is_device_name`. `debug_paths` formats lists for log fields.
 */
#include "mediakeeper/monitor/paths.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <set>
#include <string_view>

namespace mediakeeper::monitor {

namespace fs = std::filesystem;
using keeper_common::platform::EventKind;

namespace {

// Four characters long, so in a verbatim disk path the drive letter sits at index 4, the colon at
// 5, and the first component starts at 7.
constexpr std::string_view k_verbatim = R"(\\?\)";
constexpr std::size_t k_max_path_units = 260;
constexpr std::size_t k_max_name_units = 255;
constexpr std::array<std::string_view, 22> k_device_names = {
    "AUX",  "NUL",  "PRN",  "CON",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The number of UTF-16 code units of UTF-8 text; empty when it is not valid UTF-8.
std::optional<std::size_t> utf16_units(std::string_view text) {
    // Decodes by the lead byte's sequence length and rejects truncated sequences, bad continuation
    // bytes, overlong forms, values above 0x10FFFF and surrogate values. Code points from 0x10000
    // up count two units: "é" (C3 A9) gives 0xE9 and one unit, while a four-byte character gives
    // two.
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            len = 1;
            code = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            code = c & 0x07;
        } else {
            return std::nullopt;
        }
        if (i + len > text.size()) return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return std::nullopt;
            code = (code << 6) | (cc & 0x3F);
        }
        const bool overlong =
            (len == 2 && code < 0x80) || (len == 3 && code < 0x800) || (len == 4 && code < 0x10000);
        if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
        units += code >= 0x10000 ? 2 : 1;
        i += len;
    }
    return units;
}

// The stem of a file name: the part before its last dot, unless that dot
// opens the name.
std::string_view stem(std::string_view name) {
    // For ".profile" the only dot opens the name, so the stem is the whole name; "CON.txt" gives
    // "CON".
    if (name == "..") return name;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

bool is_device_name(std::string_view name) {
    std::string_view s = stem(name);
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
    return std::ranges::any_of(k_device_names, [&](std::string_view device) {
        return s.size() == device.size() && std::ranges::equal(s, device, [](char a, char b) {
                   return std::toupper(static_cast<unsigned char>(a)) == b;
               });
    });
}

bool is_plain_name(std::string_view name) {
    // Rejects names that the plain form could not hold as they are: empty or dot names, more than
    // 255 UTF-16 units, control characters, reserved characters, a trailing dot or space, and
    // device stems.
    if (name.empty() || name == "." || name == "..") return false;
    const auto units = utf16_units(name);
    if (!units || *units > k_max_name_units) return false;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 32) return false;
        if (std::string_view(R"(<>:"/\|?*)").find(ch) != std::string_view::npos) return false;
    }
    if (name.back() == '.' || name.back() == ' ') return false;
    return !is_device_name(name);
}

// The key under which a path counts once: the drive letter of a drive
// prefix, plain or verbatim, in upper case.
fs::path same_path_key(const fs::path& path) {
    std::string text = path.native();
    std::size_t letter = std::string::npos;
    // Only the drive letter is upper-cased, so "c:\a" and "C:\a" share one key, while "\\?\C:\a"
    // and "C:\a" stay distinct.
    if (text.size() >= 2 && is_drive_letter(text[0]) && text[1] == ':') {
        letter = 0;
    } else if (text.starts_with(k_verbatim) && text.size() >= 6 && is_drive_letter(text[4]) &&
               text[5] == ':') {
        letter = 4;
    }
    if (letter != std::string::npos) {
        text[letter] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[letter])));
    }
    return fs::path(std::move(text));
}

}  // namespace

std::vector<fs::path> summarize_paths(
    const std::vector<keeper_common::platform::WatchEvent>& events) {
    std::vector<fs::path> summary;
    std::set<fs::path> seen;
    for (const auto& event : events) {
        // These kinds contribute no paths at all, even when the same path appears in another
        // change.
        if (event.kind == EventKind::Access || event.kind == EventKind::Remove) continue;
        for (const auto& path : event.paths) {
            // The first spelling seen is forwarded; later paths with an equal key are dropped.
            if (seen.insert(same_path_key(path)).second) summary.push_back(path);
        }
    }
    return summary;
}

fs::path drop_verbatim_prefix(const fs::path& path) {
    const std::string& text = path.native();
    // A verbatim disk path: the prefix, a drive letter, a colon and the root.
    if (!text.starts_with(k_verbatim) || text.size() < 7 || !is_drive_letter(text[4]) ||
        text[5] != ':' || text[6] != '\\') {
        return path;
    }
    const auto units = utf16_units(text);
    // The count covers the whole text, prefix included, so the plain form left after stripping is
    // at most 256 units.
    if (!units || *units > k_max_path_units) return path;
    std::string_view rest = std::string_view(text).substr(7);
    while (!rest.empty()) {
        const auto sep = rest.find('\\');
        const std::string_view name = rest.substr(0, sep);
        rest = sep == std::string_view::npos ? std::string_view{} : rest.substr(sep + 1);
        // A component that is not plain keeps the verbatim form, because without the prefix it
        // could name a different file.
        if (name.empty()) continue;  // repeated separators add no component
        if (!is_plain_name(name)) return path;
    }
    // Keeps the drive letter onward, e.g. "C:\media\a.png".
    return fs::path(text.substr(k_verbatim.size()));
}

std::string debug_paths(const std::vector<fs::path>& paths) {
    std::string out = "{";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) out += ", ";
        out += keeper_common::platform::debug_quote(paths[i]);
    }
    return out + "}";
}

}  // namespace mediakeeper::monitor
