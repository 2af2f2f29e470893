#pragma once

// Pure path rules in two grammars. The Windows grammar has prefixes (drive,
// network share, verbatim "\\?\" forms), a root, and names between separators;
// both the slash and the backslash separate, except after a verbatim prefix,
// where only the backslash does. The POSIX grammar has no prefix: a root "/",
// then names between slashes; a backslash is an ordinary character of a name.
// Real paths of this platform are read in `k_platform_style`. Nothing here
// touches the file system.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keeper_common::paths {

/// The grammar in which a path text is read.
enum class Style : std::uint8_t { Windows, Posix };

/// The grammar of this platform's real paths.
inline constexpr Style k_platform_style = Style::Posix;

/// The kinds of path prefix, numbered as the meta-folder hash writes them.
enum class PrefixKind : std::uint8_t {
    Verbatim = 0,     // \\?\name
    VerbatimUnc = 1,  // \\?\UNC\server\share
    VerbatimDisk = 2, // \\?\C:
    DeviceNs = 3,     // \\.\name
    Unc = 4,          // \\server\share
    Disk = 5,         // C:
};

/// A parsed prefix. `first` holds the name, the server or (for the two disk
/// kinds) the drive letter in upper case; `second` holds the share.
struct Prefix {
    PrefixKind kind = PrefixKind::Disk;
    std::string_view first;
    std::string_view second;
    /// The drive letter, upper case, for the two disk kinds.
    char drive = 0;

    [[nodiscard]] bool is_verbatim() const {
        return kind == PrefixKind::Verbatim || kind == PrefixKind::VerbatimUnc ||
               kind == PrefixKind::VerbatimDisk;
    }
    /// Drive letters compare without regard to case (they are kept upper
    /// case); names, servers and shares byte for byte.
    friend bool operator==(const Prefix& a, const Prefix& b);
};

/// One component of a path.
struct Component {
    enum class Kind : std::uint8_t { Prefix, RootDir, CurDir, ParentDir, Normal };
    Kind kind = Kind::Normal;
    /// The prefix, for `Kind::Prefix`.
    Prefix prefix;
    /// The name, for `Kind::Normal`.
    std::string_view name;

    friend bool operator==(const Component& a, const Component& b);
};

/// The components of `path` read in `style`: its prefix if any (Windows only),
/// its root if any (a verbatim, share or device prefix implies one), then its
/// names. Empty names are dropped, and so is every "." except one that begins a
/// relative path; after a verbatim prefix "." is an ordinary name. ".." stays a
/// component. A trailing separator does not count. The views point into `path`.
[[nodiscard]] std::vector<Component> components(std::string_view path, Style style);

/// The Windows prefix of `path`, if it has one.
[[nodiscard]] std::optional<Prefix> parse_prefix(std::string_view path);

/// True when both paths have the same components in `style` (drive letters
/// without regard to case, everything else byte for byte): in Windows style
/// C:/show/a.mp4, c:\show\a.mp4 and C:/show/./a.mp4 are the same path and
/// C:/Show/a.mp4 and C:/show/../show/a.mp4 are not; in POSIX style /x/a\b.mov
/// and /x/a/b.mov are two paths.
[[nodiscard]] bool same_path(std::string_view a, std::string_view b, Style style);

/// True when the components of `path` in `style` begin with all components of
/// `base`. A verbatim drive prefix (\\?\C:) differs from a plain one (C:).
[[nodiscard]] bool starts_with(std::string_view path, std::string_view base, Style style);

/// The last name of `path` in `style`, or nothing when its last component is
/// not a name (a root, a prefix, "." or "..").
[[nodiscard]] std::optional<std::string_view> file_name(std::string_view path, Style style);

/// SipHash-1-3 with the 16-byte key (`k0`, `k1`) over `data`.
[[nodiscard]] std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0,
                                      std::uint64_t k1 = 0);

/// The byte sequence that identifies `path`, read in `style`, for the
/// meta-folder hash: the prefix (its kind as a 64-bit little-endian number,
/// then the drive letter byte, or each name as its 64-bit length and its
/// bytes), the bytes of every name after the prefix back to back, and the
/// count of those bytes folded name by name (added, then rotated right by 2
/// bits). A path without prefix, every POSIX path included, leaves out the
/// prefix bytes.
[[nodiscard]] std::string path_hash_input(std::string_view path, Style style);

/// SipHash-1-3 with the zero key over `path_hash_input(path, style)`.
[[nodiscard]] std::uint64_t path_hash(std::string_view path, Style style);

}  // namespace keeper_common::paths
