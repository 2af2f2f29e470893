/*
 * Reads, writes and checks the service's TOML configuration, which holds one list of workspace
 * locations under a `workspaces` table. `ConfigIO` holds a file path inside the application data
 * folder. `load` reads the whole file, checks that it is UTF-8 and passes the text to
 * `parse_config`. `save` creates the parent folder, renders the text through `render_config` and
 * writes the bytes. `ConfigError` carries one of four kinds, printed for users by `display` and
 * for logs by `debug`.
 */
#include "mediakeeper/workspace/config.hpp"

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <system_error>

#include <toml++/toml.h>

#include "common/json/utf8.hpp"
#include "common/platform/folders.hpp"
#include "common/platform/watcher.hpp"

namespace mediakeeper::workspace {

namespace fs = std::filesystem;
using keeper_common::IoError;

namespace {

// Lets one std::visit call take a separate lambda for each variant alternative; the
// using-declaration brings every lambda's call operator into one overload set.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Gives the word that type error messages use for a node type; node_type::none, and any value
// outside the listed cases, ends up as "none".
std::string_view type_name(toml::node_type type) {
    switch (type) {
        case toml::node_type::table:
            return "table";
        case toml::node_type::array:
            return "array";
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer";
        case toml::node_type::floating_point:
            return "float";
        case toml::node_type::boolean:
            return "boolean";
        case toml::node_type::date:
            return "date";
        case toml::node_type::time:
            return "time";
        case toml::node_type::date_time:
            return "datetime";
        case toml::node_type::none:
            break;
    }
    return "none";
}

ConfigError deserialization(std::string text) {
    return ConfigError{ConfigError::Deserealizarion{std::move(text)}};
}

// For example, the number 5 in `locations` gives "invalid type: integer, expected a string for key
// `locations`".
std::string invalid_type(const toml::node& node, std::string_view expected,
                         std::string_view where) {
    return "invalid type: " + std::string(type_name(node.type())) + ", expected " +
           std::string(expected) + " for key `" + std::string(where) + "`";
}

// The escaped form of one character of a basic string, or nothing when it is
// written as it is.
std::string_view basic_escape(char c) {
    switch (c) {
        case '\b':
            return "\\b";
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\f':
            return "\\f";
        case '\r':
            return "\\r";
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        default:
            return {};
    }
}

// The cast to unsigned char keeps bytes 0x80 and above, which UTF-8 uses for non-ASCII characters,
// out of the control range; a negative signed char would otherwise count as below 0x20.
bool is_control(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

}  // namespace

std::string ConfigError::display() const {
    return std::visit(
        Overloaded{
            [](const IO& e) { return "IO error: " + e.error.display(); },
            [](const ConfigFolder&) { return std::string("Can't determine config folder location"); },
            [](const Serialization& e) { return "Can't write toml file: " + e.text; },
            [](const Deserealizarion& e) { return "Can't read toml file: " + e.text; },
        },
        kind);
}

std::string ConfigError::debug() const {
    using keeper_common::json::debug_quoted;
    return std::visit(
        Overloaded{
            [](const IO& e) { return "IO(" + e.error.debug() + ")"; },
            [](const ConfigFolder&) { return std::string("ConfigFolder"); },
            [](const Serialization& e) { return "Serialization(" + debug_quoted(e.text) + ")"; },
            [](const Deserealizarion& e) {
                return "Deserealizarion(" + debug_quoted(e.text) + ")";
            },
        },
        kind);
}

// A syntax error becomes a Deserealizarion error holding toml++'s description and the line and
// column where the error starts. After that, `workspaces` must be a table and its `locations` an
// array of strings. The first entry that is not a string fails the whole parse, other keys are
// ignored, and an empty array gives an empty list.
std::expected<Config, ConfigError> parse_config(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        std::ostringstream where;
        where << e.description() << " at line " << e.source().begin.line << " column "
              << e.source().begin.column;
        return std::unexpected(deserialization(where.str()));
    }
    const toml::node* workspaces = root.get("workspaces");
    if (workspaces == nullptr) return std::unexpected(deserialization("missing field `workspaces`"));
    const toml::table* table = workspaces->as_table();
    if (table == nullptr) {
        return std::unexpected(deserialization(invalid_type(*workspaces, "a table", "workspaces")));
    }
    const toml::node* locations = table->get("locations");
    if (locations == nullptr) return std::unexpected(deserialization("missing field `locations`"));
    const toml::array* list = locations->as_array();
    if (list == nullptr) {
        return std::unexpected(deserialization(invalid_type(*locations, "a sequence", "locations")));
    }
    Config config;
    for (const toml::node& entry : *list) {
        const auto* text_value = entry.as_string();
        if (text_value == nullptr) {
            return std::unexpected(deserialization(invalid_type(entry, "a string", "locations")));
        }
        config.workspaces.locations.emplace_back(text_value->get());
    }
    return config;
}

// Uses a literal string only when the text has a backslash or double quote and nothing that a
// literal string cannot hold; for example C:\a becomes 'C:\a'. Triple quotes are used when the
// text has any single quote. All other text becomes a basic string with escapes.
std::string toml_string(std::string_view text) {
    bool has_backslash_or_quote = false;
    bool has_single_quote = false;
    bool needs_escapes = false;
    int run = 0;
    for (char c : text) {
        if (c == '\\' || c == '"') has_backslash_or_quote = true;
        if (c == '\'') {
            has_single_quote = true;
            // Counts single quotes in a row; three in a row would close a ''' literal string
            // early.
            if (++run >= 3) needs_escapes = true;
        } else {
            run = 0;
        }
        // Control characters other than tab cannot appear unescaped in a literal string.
        if (is_control(c) && c != '\t') needs_escapes = true;
    }
    // A single quote at the end would run into the closing ''' delimiter, so such text takes the
    // basic form.
    if (!text.empty() && text.back() == '\'') needs_escapes = true;
    if (has_backslash_or_quote && !needs_escapes) {
        const std::string quote = has_single_quote ? "'''" : "'";
        return quote + std::string(text) + quote;
    }
    std::string out = "\"";
    for (char c : text) {
        if (auto escaped = basic_escape(c); !escaped.empty()) {
            out.append(escaped);
        } else if (is_control(c)) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(c));
            out.append(buffer);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

// Writes one `[workspaces]` table whose `locations` array sits on a single line; two paths give,
// for example, locations = ['C:\a', "b"]. A path that is not valid UTF-8 fails with Serialization
// before any text is returned.
std::expected<std::string, ConfigError> render_config(const Config& config) {
    std::string out = "[workspaces]\nlocations = [";
    bool first = true;
    for (const auto& location : config.workspaces.locations) {
        const std::string& text = location.native();
        if (!keeper_common::json::is_valid_utf8(text)) {
            return std::unexpected(ConfigError{
                ConfigError::Serialization{"path contains invalid UTF-8 characters"}});
        }
        if (!first) out += ", ";
        first = false;
        out += toml_string(text);
    }
    out += "]\n";
    return out;
}

// Returns nullopt when the platform's roaming folder is unknown. In that case the server takes no
// data-folder lock, and config_file_path fails with ConfigFolder.
std::optional<std::filesystem::path> app_data_folder() {
    auto roaming = keeper_common::platform::roaming_app_data_dir();
    if (!roaming) return std::nullopt;
    return *roaming / k_app_folder;
}

std::expected<ConfigIO, ConfigError> ConfigIO::config_file_path() {
    auto folder = app_data_folder();
    if (!folder) return std::unexpected(ConfigError{ConfigError::ConfigFolder{}});
    return ConfigIO(*folder / k_config_file_name);
}

// A missing or unreadable file fails with the OS error from fopen. The file is read in 8 KiB
// chunks until fread returns 0, and the OS error is captured before fclose so that closing cannot
// replace it.
std::expected<Config, ConfigError> ConfigIO::load() const {
    std::FILE* file = std::fopen(path_.c_str(), "rb");
    if (file == nullptr) {
        return std::unexpected(ConfigError{ConfigError::IO{IoError::last_os_error()}});
    }
    std::string text;
    char buffer[8192];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    const bool failed = std::ferror(file) != 0;
    const IoError read_error = IoError::last_os_error();
    std::fclose(file);
    if (failed) return std::unexpected(ConfigError{ConfigError::IO{read_error}});
    if (!keeper_common::json::is_valid_utf8(text)) {
        return std::unexpected(
            ConfigError{ConfigError::IO{IoError::invalid_data("stream did not contain valid UTF-8")}});
    }
    return parse_config(text);
}

// The text is rendered before the file is opened with "wb", so a rendering failure leaves any
// existing file untouched.
std::expected<void, ConfigError> ConfigIO::save(const Config& config) const {
    std::error_code ec;
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path(), ec);
    if (ec) return std::unexpected(ConfigError{ConfigError::IO{IoError::from(ec)}});
    auto text = render_config(config);
    if (!text) return std::unexpected(text.error());
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    if (file == nullptr) {
        return std::unexpected(ConfigError{ConfigError::IO{IoError::last_os_error()}});
    }
    const bool written = std::fwrite(text->data(), 1, text->size(), file) == text->size();
    // The error is captured before fclose, which may change the OS error state.
    const IoError write_error = IoError::last_os_error();
    const bool closed = std::fclose(file) == 0;
    if (!written) return std::unexpected(ConfigError{ConfigError::IO{write_error}});
    // fclose can fail on its own, for example when buffered bytes do not flush, so its failure is
    // reported even after a complete fwrite.
    if (!closed) return std::unexpected(ConfigError{ConfigError::IO{IoError::last_os_error()}});
    return {};
}

std::string ConfigIO::debug() const {
    return "ConfigIO { path: " + keeper_common::platform::debug_quote(path_) + " }";
}

}  // namespace mediakeeper::workspace
