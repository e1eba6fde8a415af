/*
 * Tells an image's type by comparing its leading bytes with fixed signatures, and maps type names
 * to file-name suffixes. The file variant reads a 16-byte prefix and hands it to the same byte
 * check.
 */
#include "services/storage/image_signature.h"

#include <fstream>

#include "base/strings.h"

namespace zom::storage {

namespace {

// substr stops at the end of a short head, so a truncated signature compares unequal.
bool starts(std::string_view head, std::string_view magic) { return head.substr(0, magic.size()) == magic; }

}  // namespace

std::optional<std::string> image_type_of(std::string_view head) {
  if (starts(head, std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (starts(head, std::string_view("\xff\xd8\xff", 3))) return "image/jpeg";
  if (starts(head, "GIF87a") || starts(head, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold a length that varies, so they are skipped; the size check comes first
  // because substr(8, 4) throws on a head under 8 bytes.
  if (head.size() >= 12 && starts(head, "RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

std::optional<std::string> image_type_of_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  char buf[16] = {};
  in.read(buf, sizeof buf);
  // Only the bytes really read are passed on: a 5-byte file is checked as 5 bytes, without the
  // zeros that fill buf.
  return image_type_of(std::string_view(buf, static_cast<size_t>(in.gcount())));
}

bool suffix_names_image_type(const std::string& suffix, const std::string& type) {
  std::string s = str::lower(suffix);
  if (type == "image/png") return s == ".png";
  if (type == "image/jpeg") return s == ".jpg" || s == ".jpeg" || s == ".jpe";
  if (type == "image/gif") return s == ".gif";
  if (type == "image/webp") return s == ".webp";
  return false;
}

std::string image_suffix_of(const std::string& type) {
  if (type == "image/png") return ".png";
  if (type == "image/jpeg") return ".jpg";
  if (type == "image/gif") return ".gif";
  if (type == "image/webp") return ".webp";
  return "";
}

}  // namespace zom::storage
