/*
 * Reads path text as a list of components in either grammar and compares, tests and hashes paths
 * through those components. parse_prefix recognises a Windows prefix, and prefix_length says how
 * many bytes it covers, so that components and path_hash_input can skip those bytes before
 * splitting the rest at separators chosen by is_separator. same_path, starts_with and file_name
 * all work on the output of components. path_hash feeds path_hash_input to siphash13. Every
 * string_view in a returned Prefix or Component points into the caller's text, which must outlive
 * it.
 */
#include "common/paths.hpp"

#include <bit>

namespace keeper_common::paths {

namespace {

bool is_sep_byte(char c) { return c == '\\' || c == '/'; }
bool is_verbatim_sep(char c) { return c == '\\'; }

// Whether `c` separates names: in a POSIX path only the slash; in a Windows
// path both, except after a verbatim prefix, where only the backslash does.
bool is_separator(char c, Style style, bool verbatim) {
    // The verbatim flag matters only for Windows; in POSIX a backslash is part of a name.
    if (style == Style::Posix) return c == '/';
    return verbatim ? is_verbatim_sep(c) : is_sep_byte(c);
}

// The prefix of `path` in `style`: POSIX paths have none.
std::optional<Prefix> prefix_in(std::string_view path, Style style) {
    if (style == Style::Posix) return std::nullopt;
    return parse_prefix(path);
}

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// A drive such as "C:" at the start of `path`.
std::optional<char> parse_drive(std::string_view path) {
    if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':') return upper(path[0]);
    return std::nullopt;
}

// After a verbatim prefix a drive counts only when nothing but a backslash (or
// the end) follows its colon.
std::optional<char> parse_drive_exact(std::string_view path) {
    // "C:x" after "\\?\" is no drive, so parse_prefix makes it a Verbatim prefix named "C:x"; "C:"
    // and "C:\..." pass.
    if (path.size() > 2 && !is_verbatim_sep(path[2])) return std::nullopt;
    return parse_drive(path);
}

// The text up to the next separator, and what follows that separator.
std::pair<std::string_view, std::string_view> next_component(std::string_view path,
                                                             bool verbatim) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (is_separator(path[i], Style::Windows, verbatim)) {
            // The separator itself belongs to neither part: "srv\share\x" gives "srv" and
            // "share\x". With no separator the second part is empty.
            return {path.substr(0, i), path.substr(i + 1)};
        }
    }
    return {path, std::string_view{}};
}

// How many bytes of the path the prefix takes.
std::size_t prefix_length(const Prefix& p) {
    // Counts the server, then the separator and share only when a share was found: "\\srv\share\a"
    // has a Unc prefix of 2 + 3 + 1 + 5 = 11 bytes, leaving "\a".
    const auto pair_len = [](std::size_t base, const Prefix& q) {
        return base + q.first.size() + (q.second.empty() ? 0 : 1 + q.second.size());
    };
    switch (p.kind) {
        case PrefixKind::Verbatim:
            // "\\?\" plus the name; the backslash after the name stays in the rest and becomes a
            // root.
            return 4 + p.first.size();
        case PrefixKind::VerbatimUnc:
            // "\\?\UNC\" is 8 bytes before the server.
            return pair_len(8, p);
        case PrefixKind::VerbatimDisk:
            // "\\?\C:" is 6 bytes.
            return 6;
        case PrefixKind::DeviceNs:
            return 4 + p.first.size();
        case PrefixKind::Unc:
            return pair_len(2, p);
        case PrefixKind::Disk:
            return 2;
    }
    // Reached only for a kind outside the enumerators.
    return 0;
}

// "C:a" is relative to the drive's current directory, so a disk prefix implies no root.
bool has_implicit_root(const Prefix& p) { return p.kind != PrefixKind::Disk; }

void append_u64(std::string& out, std::uint64_t value) {
    // Least significant byte first, the same order as the packet header.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void append_name(std::string& out, std::string_view name) {
    // The length goes before the bytes so that adjacent names cannot run into each other.
    append_u64(out, name.size());
    out.append(name);
}

// Reads n bytes, at most 8, least significant first; n of 0 gives 0.
std::uint64_t load_le(const char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    return v;
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    // One SipRound over the four state words.
    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    // One round per message word, the "1" of SipHash-1-3.
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

}  // namespace

bool operator==(const Prefix& a, const Prefix& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case PrefixKind::VerbatimDisk:
        case PrefixKind::Disk:
            // Drives are stored upper case, so "c:" and "C:" compare equal here.
            return a.drive == b.drive;
        case PrefixKind::Verbatim:
        case PrefixKind::DeviceNs:
            return a.first == b.first;
        case PrefixKind::VerbatimUnc:
        case PrefixKind::Unc:
            return a.first == b.first && a.second == b.second;
    }
    return false;
}

bool operator==(const Component& a, const Component& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == Component::Kind::Prefix) return a.prefix == b.prefix;
    if (a.kind == Component::Kind::Normal) return a.name == b.name;
    // RootDir, CurDir and ParentDir carry no data, so the kind alone decides.
    return true;
}

std::optional<Prefix> parse_prefix(std::string_view path) {
    // Two leading separators of either kind start a share, device or verbatim prefix; anything
    // else can only be a drive.
    if (path.size() >= 2 && is_sep_byte(path[0]) && is_sep_byte(path[1])) {
        const std::string_view after = path.substr(2);
        // A verbatim prefix is spelt with backslashes only: its meaning changes
        // with another separator.
        if (path.substr(0, 4) == R"(\\?\)") {
            const std::string_view rest = path.substr(4);
            // After "UNC" any separator byte is accepted, but server and share split only at
            // backslashes.
            if (rest.size() >= 4 && rest.substr(0, 3) == "UNC" && is_sep_byte(rest[3])) {
                auto [server, tail] = next_component(rest.substr(4), true);
                auto [share, ignored] = next_component(tail, true);
                (void)ignored;
                // The share may be empty, as in "\\?\UNC\srv".
                return Prefix{PrefixKind::VerbatimUnc, server, share, 0};
            }
            if (auto drive = parse_drive_exact(rest)) {
                return Prefix{PrefixKind::VerbatimDisk, rest.substr(0, 1), {}, *drive};
            }
            return Prefix{PrefixKind::Verbatim, next_component(rest, true).first, {}, 0};
        }
        if (after.size() >= 2 && after[0] == '.' && is_sep_byte(after[1])) {
            // "\\.\name": the device name ends at the next slash or backslash.
            return Prefix{PrefixKind::DeviceNs, next_component(after.substr(2), false).first, {}, 0};
        }
        auto [server, tail] = next_component(after, false);
        auto [share, ignored] = next_component(tail, false);
        (void)ignored;
        // "\\srv" alone has no prefix; components then reads it as a root followed by the name
        // "srv".
        if (!server.empty() && !share.empty()) return Prefix{PrefixKind::Unc, server, share, 0};
        return std::nullopt;
    }
    if (auto drive = parse_drive(path)) return Prefix{PrefixKind::Disk, path.substr(0, 1), {}, *drive};
    return std::nullopt;
}

std::vector<Component> components(std::string_view path, Style style) {
    std::vector<Component> out;
    const auto prefix = prefix_in(path, style);
    std::string_view rest = path;
    const bool verbatim = prefix && prefix->is_verbatim();
    const auto separates = [&](char c) { return is_separator(c, style, verbatim); };
    if (prefix) {
        out.push_back(Component{Component::Kind::Prefix, *prefix, {}});
        // std::min keeps substr within the text.
        rest = path.substr(std::min(prefix_length(*prefix), path.size()));
    }
    // Only one separator is consumed; any further ones yield empty pieces, which the loop drops.
    const bool physical_root = !rest.empty() && separates(rest[0]);
    if (physical_root) {
        out.push_back(Component{Component::Kind::RootDir, {}, {}});
        rest.remove_prefix(1);
    } else if (prefix) {
        // "\\srv\share" and "\\srv\share\" come out the same, but a verbatim prefix gets a root
        // only from a written backslash, so "\\?\C:" differs from "\\?\C:\".
        if (has_implicit_root(*prefix) && !verbatim) {
            out.push_back(Component{Component::Kind::RootDir, {}, {}});
        }
    } else if (!rest.empty() && rest[0] == '.' && (rest.size() == 1 || separates(rest[1]))) {
        // A relative path that begins with "." keeps it.
        out.push_back(Component{Component::Kind::CurDir, {}, {}});
        // For POSIX "./a" the result is CurDir then Normal "a"; a "." later in the path is
        // dropped.
        rest.remove_prefix(1);
    }
    std::size_t start = 0;
    // Running to i == size flushes the last piece; a trailing separator leaves an empty piece, so
    // "/a/" and "/a" match.
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        const bool end = i == rest.size();
        if (!end && !separates(rest[i])) continue;
        const std::string_view piece = rest.substr(start, i - start);
        start = i + 1;
        if (piece == "..") {
            out.push_back(Component{Component::Kind::ParentDir, {}, {}});
        } else if (piece == ".") {
            if (verbatim) out.push_back(Component{Component::Kind::CurDir, {}, {}});
        } else if (!piece.empty()) {
            out.push_back(Component{Component::Kind::Normal, {}, piece});
        }
    }
    return out;
}

bool same_path(std::string_view a, std::string_view b, Style style) {
    // Element-wise vector equality, using the Component operator== above.
    return components(a, style) == components(b, style);
}

bool starts_with(std::string_view path, std::string_view base, Style style) {
    const auto p = components(path, style);
    const auto b = components(base, style);
    if (b.size() > p.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Whole components are compared, so "/a/bc" does not start with "/a/b", while "C:\x" does
        // start with "C:".
        if (!(p[i] == b[i])) return false;
    }
    return true;
}

std::optional<std::string_view> file_name(std::string_view path, Style style) {
    const auto list = components(path, style);
    if (list.empty() || list.back().kind != Component::Kind::Normal) return std::nullopt;
    return list.back().name;
}

// Standard SipHash initialisation constants, each XORed with one key half.
std::uint64_t siphash13(std::string_view data, std::uint64_t k0, std::uint64_t k1) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const std::size_t full = data.size() / 8 * 8;
    for (std::size_t i = 0; i < full; i += 8) s.compress(load_le(data.data() + i, 8));
    // The final word carries the length mod 256 in its top byte and the 0 to 7 leftover bytes
    // below it; 11 bytes give one full word, then (11 << 56) | bytes 8 to 10.
    const std::uint64_t last = (static_cast<std::uint64_t>(data.size() & 0xff) << 56) |
                               load_le(data.data() + full, data.size() - full);
    s.compress(last);
    // Finalisation: three rounds, the "3" of SipHash-1-3.
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string path_hash_input(std::string_view path, Style style) {
    std::string out;
    const auto prefix = prefix_in(path, style);
    bool verbatim = false;
    std::string_view rest = path;
    if (prefix) {
        verbatim = prefix->is_verbatim();
        append_u64(out, static_cast<std::uint64_t>(prefix->kind));
        switch (prefix->kind) {
            case PrefixKind::VerbatimDisk:
            case PrefixKind::Disk:
                // A single byte, with no length before it.
                out.push_back(prefix->drive);
                break;
            case PrefixKind::Verbatim:
            case PrefixKind::DeviceNs:
                append_name(out, prefix->first);
                break;
            case PrefixKind::VerbatimUnc:
            case PrefixKind::Unc:
                append_name(out, prefix->first);
                append_name(out, prefix->second);
                break;
        }
        rest = path.substr(std::min(prefix_length(*prefix), path.size()));
    }
    // The names after the prefix back to back; the folded count of their bytes
    // keeps "ab" + "c" apart from "a" + "bc".
    std::uint64_t count = 0;
    // For "ab" + "c" the count goes 2 → 0x8000000000000000 → 0x6000000000000000; for "a" + "bc" it
    // goes 1 → 0x4000000000000000 → 0x9000000000000000.
    const auto take = [&](std::string_view piece) {
        out.append(piece);
        count = std::rotr(count + piece.size(), 2);
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // Separators and roots add no bytes; ".." is taken as an ordinary name.
        if (!is_separator(rest[i], style, verbatim)) continue;
        if (i > start) take(rest.substr(start, i - start));
        start = i + 1;
        if (!verbatim) {
            // A "." name is no component of a path without verbatim prefix.
            const std::string_view tail = rest.substr(start);
            if (tail == "." ||
                (tail.size() >= 2 && tail[0] == '.' && is_separator(tail[1], style, false))) {
                // Moves start onto the separator after the ".", so that separator yields an empty
                // piece and nothing is taken. A "." at the very start of rest has no separator
                // before it and is still taken as a name.
                start += 1;
            }
        }
    }
    // The last name, when no separator follows it.
    if (start < rest.size()) take(rest.substr(start));
    append_u64(out, count);
    return out;
}

std::uint64_t path_hash(std::string_view path, Style style) {
    // k0 and k1 default to 0, giving the zero key.
    return siphash13(path_hash_input(path, style));
}

}  // namespace keeper_common::paths
