// What kind of image a file holds, by its first bytes (PNG, JPEG, GIF, WebP), for uploads that must be
// an image whatever name or type the client gave them.
//
//   auto type = storage::image_type_of_file(upload.path);   // "image/png", or none
//   if (!type || *type != declared) refuse();
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zom::storage {

// "image/png", "image/jpeg", "image/gif" or "image/webp" when the bytes begin as one; else none.
std::optional<std::string> image_type_of(std::string_view head);
// The same for the first bytes of a file; none when it cannot be read.
std::optional<std::string> image_type_of_file(const std::filesystem::path& file);

// Whether a file-name suffix (".PNG", ".jpeg"; any case) names that image type.
bool suffix_names_image_type(const std::string& suffix, const std::string& type);
// The type's own suffix: ".png", ".jpg", ".gif", ".webp"; empty for any other type.
std::string image_suffix_of(const std::string& type);

}  // namespace zom::storage
