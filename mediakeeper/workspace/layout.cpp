/*
 * Names and paths of a workspace's folder layout, all worked out from native path text in the
 * platform's path style: the meta folder's name for a show directory, a thumbnail's path for a
 * snapshot id, and whether a media file lies under a show directory.
 */
#include "common/json/utf8.hpp"
#include "common/paths.hpp"
#include "mediakeeper/workspace/workspace.hpp"

namespace mediakeeper::workspace {

namespace paths = keeper_common::paths;

// The hash of the whole path tells apart show directories that share a final name. A path with no
// final name, such as a root, gives no name.
std::optional<std::string> meta_folder_name(const std::filesystem::path& path) {
    const std::string& text = path.native();
    auto name = paths::file_name(text, paths::k_platform_style);
    if (!name) return std::nullopt;
    return keeper_common::json::utf8_lossy(*name) + "-" +
           std::to_string(paths::path_hash(text, paths::k_platform_style));
}

std::filesystem::path snapshot_path(const std::filesystem::path& thumbnails,
                                    const Uuid& asset_uuid, const Uuid& transformation_uuid) {
    // The file name is the snapshot id's text with ".jpg", so each asset and transformation pair
    // has exactly one thumbnail path.
    return thumbnails /
           (db::SnapshotId{asset_uuid, transformation_uuid}.to_string() + ".jpg");
}

bool lies_inside(const std::filesystem::path& media, const std::filesystem::path& show_directory) {
    return paths::starts_with(media.native(), show_directory.native(), paths::k_platform_style);
}

}  // namespace mediakeeper::workspace
