/*
 * Renders the generator's three error types as text in two styles. `display` gives readable text
 * that prefixes each kind's detail. `debug` gives a constructor-like form that names the variant.
 * The client error's `display` text is what `execute` places inside `GeneratorError::Generator`,
 * so it becomes the tail of "Thumbnail generation error: ".
 */
#include "mediakeeper/generator/error.hpp"

#include <type_traits>

namespace mediakeeper::generator {

// Each `if constexpr` branch returns the text for one alternative of `kind`; for example,
// `Generator{"bad file"}` gives "Generator error bad file", with no separator after the prefix.
std::string GeneratorClientError::display() const {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Io>) return "Input output error " + k.error.display();
            if constexpr (std::is_same_v<K, Protobuf>) return "Protobuf error " + k.error.display();
            if constexpr (std::is_same_v<K, Generator>) return "Generator error " + k.message;
            if constexpr (std::is_same_v<K, NoResult>) return "No result";
            if constexpr (std::is_same_v<K, NoMetadata>) return "No metadata";
        },
        kind);
}

// For example, `Generator{"bad file"}` gives `Generator("bad file")`, and the empty kinds give
// just their names.
std::string GeneratorClientError::debug() const {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Io>) return "Io(" + k.error.debug() + ")";
            if constexpr (std::is_same_v<K, Protobuf>) return "Protobuf(" + k.error.debug() + ")";
            if constexpr (std::is_same_v<K, Generator>) return "Generator(\"" + k.message + "\")";
            if constexpr (std::is_same_v<K, NoResult>) return "NoResult";
            if constexpr (std::is_same_v<K, NoMetadata>) return "NoMetadata";
        },
        kind);
}

std::string GeneratorError::display() const {
    if (const auto* mailbox = std::get_if<Mailbox>(&kind)) {
        return "Actor mailbox error: " + keeper_common::actor::display(mailbox->error);
    }
    // Every kind other than `Mailbox` is read here as `Generator`.
    return "Thumbnail generation error: " + std::get<Generator>(kind).text;
}

std::string GeneratorError::debug() const {
    if (const auto* mailbox = std::get_if<Mailbox>(&kind)) {
        return "Mailbox(" + keeper_common::actor::debug(mailbox->error) + ")";
    }
    return "Generator(\"" + std::get<Generator>(kind).text + "\")";
}

// Only the name is shown; for example, bin "framegrabber" gives "Can't start generator named:
// framegrabber".
std::string GeneratorStartError::display() const { return "Can't start generator named: " + bin; }

}  // namespace mediakeeper::generator
