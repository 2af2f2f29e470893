/*
 * Turns a WorkspaceError into text. display gives one sentence per kind of failure, for people.
 * debug gives the alternative's name with its payload's debug form, for logs. Both use std::visit
 * over kind with one lambda per alternative, merged by Overloaded. An alternative that has no
 * lambda here makes the visit fail to compile.
 */
#include <variant>

#include "common/json/utf8.hpp"
#include "mediakeeper/workspace/workspace.hpp"

namespace mediakeeper::workspace {

namespace {

// Merges the lambdas into one callable. The braced construction below relies on C++20 class
// template argument deduction for aggregates, since no deduction guide is declared.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

std::string display_path(const std::filesystem::path& path) {
    return keeper_common::json::utf8_lossy(path.native());
}

// The lossy text, quoted and escaped by debug_quoted, so that odd characters stay visible in logs.
std::string debug_path(const std::filesystem::path& path) {
    return keeper_common::json::debug_quoted(display_path(path));
}

}  // namespace

std::string WorkspaceError::display() const {
    using keeper_common::actor::display;
    // Every lambda must return std::string for the visit to compile. The alternatives with no
    // payload wrap their literal in std::string for that reason.
    return std::visit(
        Overloaded{
            [](const Communication& e) { return "Actor communication error: " + display(e.error); },
            [](const CanonicalizePath& e) {
                // The path goes through lossy conversion, so a path that is not UTF-8 still gives
                // readable text.
                return "Path (" + display_path(e.path) + ") error: " + e.error.display();
            },
            [](const Generator& e) { return "Generator error: " + e.error.display(); },
            [](const Database& e) { return "Database error: " + e.error.display(); },
            [](const MediaFolder& e) {
                return "Media folder does not exist and can't be created: " + e.error.display();
            },
            [](const ThumbnailsFolder& e) {
                return "Thumbnails folder does not exist and can't be created: " +
                       e.error.display();
            },
            [](const Watcher& e) { return "File System Watcher error: " + e.error.display(); },
            [](const InvalidPath& e) { return "Invalid workspace path: " + display_path(e.path); },
            [](const ConfigDir&) { return std::string("Can't get config dir. Probably a broken OS"); },
            [](const MetaFolder& e) {
                return "Meta folder does not exist and can't be created: " + e.error.display();
            },
        },
        kind);
}

std::string WorkspaceError::debug() const {
    return std::visit(
        Overloaded{
            [](const Communication& e) {
                return "Communication(" + keeper_common::actor::debug(e.error) + ")";
            },
            [](const CanonicalizePath& e) {
                // The only alternative with two fields in its debug form: the quoted path, then
                // the error's debug text.
                return "CanonicalizePath(" + debug_path(e.path) + ", " + e.error.debug() + ")";
            },
            [](const Generator& e) { return "Generator(" + e.error.debug() + ")"; },
            [](const Database& e) { return "Database(" + e.error.debug() + ")"; },
            [](const MediaFolder& e) { return "MediaFolder(" + e.error.debug() + ")"; },
            [](const ThumbnailsFolder& e) { return "ThumbnailsFolder(" + e.error.debug() + ")"; },
            [](const Watcher& e) { return "Watcher(" + e.error.debug() + ")"; },
            [](const InvalidPath& e) { return "InvalidPath(" + debug_path(e.path) + ")"; },
            [](const ConfigDir&) { return std::string("ConfigDir"); },
            [](const MetaFolder& e) { return "MetaFolder(" + e.error.debug() + ")"; },
        },
        kind);
}

}  // namespace mediakeeper::workspace
