#pragma once

// The configuration file "media-manager.toml": the list of show directories
// whose workspaces run, read at start-up and rewritten whole whenever a
// client's request starts a new workspace.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/io_error.hpp"

namespace mediakeeper::workspace {

/// The folder below the roaming application-data folder that holds the
/// configuration file and the workspaces' meta folders; one relative path
/// naming two nested folders.
inline constexpr const char* k_app_folder = "Quillmarsh/Orvalis";
/// The configuration file's name.
inline constexpr const char* k_config_file_name = "media-manager.toml";

/// The service's data folder: the roaming application-data folder joined with
/// `k_app_folder`; empty when the roaming folder cannot be determined.
[[nodiscard]] std::optional<std::filesystem::path> app_data_folder();

/// The failure to find, read or write the configuration file.
struct ConfigError {
    /// Reading, writing or creating the folder failed (a missing file, or text
    /// that is not UTF-8, included).
    struct IO {
        keeper_common::IoError error;
    };
    /// The roaming application-data folder cannot be determined.
    struct ConfigFolder {};
    /// The TOML text could not be written (a path that is not valid Unicode).
    struct Serialization {
        std::string text;
    };
    /// The file is not valid TOML or does not have the expected layout.
    struct Deserealizarion {
        std::string text;
    };
    std::variant<IO, ConfigFolder, Serialization, Deserealizarion> kind;

    /// "IO error: ...", "Can't determine config folder location", "Can't write
    /// toml file: ..." or "Can't read toml file: ...".
    [[nodiscard]] std::string display() const;
    /// The variant name with its payload's debug form in parentheses.
    [[nodiscard]] std::string debug() const;
};

/// The list of running workspaces.
struct Workspaces {
    std::vector<std::filesystem::path> locations;
};

/// The content of the configuration file.
struct Config {
    Workspaces workspaces;
};

/// Reads the whole text of a configuration file as `Config`: a table
/// `workspaces` holding `locations`, an array of strings; other keys are
/// ignored. Any other shape, a repeated key or text that is not TOML fails
/// with `Deserealizarion`, and nothing of the text is used.
[[nodiscard]] std::expected<Config, ConfigError> parse_config(std::string_view text);

/// The exact text written for `config`: the line "[workspaces]" and the line
/// "locations = [...]" with the paths unchanged, each line ended by a line
/// feed. Paths holding a backslash or a double quotation mark are written as
/// literal strings where TOML allows; the others as basic strings with escapes.
/// Fails with `Serialization` for a path that is not valid UTF-8.
[[nodiscard]] std::expected<std::string, ConfigError> render_config(const Config& config);

/// One path as a TOML string in the form `render_config` writes it.
[[nodiscard]] std::string toml_string(std::string_view text);

/// The configuration file at `path`.
class ConfigIO {
  public:
    explicit ConfigIO(std::filesystem::path path) : path_(std::move(path)) {}

    /// The file in the roaming application-data folder, "Quillmarsh/Orvalis",
    /// "media-manager.toml"; `ConfigFolder` when that folder cannot be
    /// determined.
    [[nodiscard]] static std::expected<ConfigIO, ConfigError> config_file_path();

    /// The file's content; `IO` when it cannot be read as UTF-8 text,
    /// `Deserealizarion` when it is not a `Config`.
    [[nodiscard]] std::expected<Config, ConfigError> load() const;

    /// Writes `config` in place (the file created or truncated), after creating
    /// its folder with all missing parents.
    [[nodiscard]] std::expected<void, ConfigError> save(const Config& config) const;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    /// `ConfigIO { path: "..." }`.
    [[nodiscard]] std::string debug() const;

  private:
    std::filesystem::path path_;
};

}  // namespace mediakeeper::workspace
