// User settings and images: the settings routes over each user's settings.json, avatars and
// backgrounds sent as data URLs and stored as files, the open routes that serve the newest of them,
// and the user's storage use against the fixed quota.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/file_text.h"
#include "base/json_access.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "features/workspace/common.h"
#include "http/error_bodies.h"
#include "services/storage/file_storage_manager.h"
#include "services/storage/image_processing.h"

namespace zom::workspace {

namespace ja = json_access;

namespace fs = std::filesystem;

namespace {

// Stores one user's settings and images and serves the images back. A save first turns an image
// sent as a data URL into a file and puts the file's path in its place, then writes the setting
// through update_settings; when the image cannot be stored, the value is saved as sent. The open
// routes work from the disk alone: stored_images lists the candidates, the greatest name or stamp
// wins, and image_answer sends the bytes. The stamp in the file name thus links saving to serving,
// and its fixed-width form must stay sortable.
auto& logger() { return log::named<"zom.workspace">(); }

// 300 MiB, or 314572800 bytes. storage_usage also reports the limit as a literal 300.0 MB, so the
// two must be changed together.
constexpr long long kQuotaBytes = 300LL * 1024 * 1024;
// Upper bound in pixels, not a fixed size: the tests get 512 by 512 from a 1024 by 768 picture,
// but 200 by 200 from one of 300 by 200.
constexpr int kAvatarSide = 512;
const char* const kImageCache = "public, max-age=31536000, immutable";
const char* const kDataImage = "data:image/";

// The type check comes first because get<std::string> throws on a value that is not a string.
// Ordinary addresses and stored paths lack the prefix, so a save leaves them unchanged.
bool is_data_image(const json& v) { return v.is_string() && str::starts_with(v.get<std::string>(), kDataImage); }

// Local time of the machine as YYYYmmdd_HHMMSS, the stamp in image file names.
std::string stamp() { return local_time::format(local_time::now_local(), "%Y%m%d_%H%M%S"); }

struct DataUrl {
  std::string subtype;  // as written, between "data:image/" and the first ";"
  std::string bytes;
};

// Splits a data URL at its first ","; the Base64 part is decoded with characters outside the
// alphabet skipped. Throws when there is no comma or the rest does not decode.
DataUrl parse_data_url(const std::string& url) {
  auto comma = url.find(',');
  if (comma == std::string::npos) throw std::runtime_error("data URL without a comma");
  std::string header = url.substr(0, comma);
  // The prefix check in both callers guarantees the slash. "data:image/svg+xml;base64" is cut to
  // "svg+xml;base64" here and to "svg+xml" on the next line.
  std::string subtype = header.substr(header.find('/') + 1);
  subtype = subtype.substr(0, subtype.find(';'));
  std::string b64;
  b64.reserve(url.size() - comma);
  for (size_t i = comma + 1; i < url.size(); ++i) {
    char c = url[i];
    // Padding signs are dropped along with line breaks and other foreign characters, and put back
    // below from the count alone.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') b64 += c;
  }
  // One leftover character holds 6 bits, too few for a byte. Of the other remainders, 2 gets "=="
  // and 3 gets "="; the outer % 4 turns the 4 computed for a full group into 0.
  if (b64.size() % 4 == 1) throw std::runtime_error("Base64 data does not decode");
  b64.append((4 - b64.size() % 4) % 4, '=');
  auto bytes = auth::base64_decode_strict(b64);
  if (!bytes) throw std::runtime_error("Base64 data does not decode");
  return {subtype, std::move(*bytes)};
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the test flushes the buffer, so a failed last write is noticed as well as a
  // file that did not open. The message carries the file name without its folder.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + p.filename().string());
}

// File extension of an avatar: JPEG for HEIF and every subtype but the four kept as they are.
std::string avatar_target(const std::string& subtype) {
  if (subtype == "gif" || subtype == "jpg" || subtype == "png" || subtype == "jpeg") return subtype;
  return "jpeg";
}

// A background keeps its subtype as extension only when it is a plain word, so nothing but a file
// name inside backgrounds/ can come of it.
bool safe_subtype(const std::string& subtype) {
  if (subtype.empty() || subtype.size() > 16) return false;
  return std::all_of(subtype.begin(), subtype.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-'; });
}

}  // namespace

// Returns the absolute path of the stored file, or nullopt when the text is no image data URL or a
// step fails. Exceptions are logged here and do not reach the caller.
std::optional<std::string> save_avatar_image(Services& s, const std::string& key, const std::string& data_url) {
  if (!str::starts_with(data_url, kDataImage)) return std::nullopt;
  try {
    DataUrl d = parse_data_url(data_url);
    std::string target = avatar_target(str::lower(d.subtype));
    fs::path dir = s.storage.files().get_user_images_path(key) / "avatars";
    fs::create_directories(dir);
    fs::path file = fs::absolute(dir / ("avatar_" + stamp() + "." + target));
    // Starts as the sent bytes, so that a picture make_avatar cannot process is still stored,
    // under the target extension, instead of failing the save.
    std::string content = d.bytes;
    try {
      content = storage::make_avatar(d.bytes, target == "jpg" ? "jpeg" : target, kAvatarSide);
    } catch (const std::exception& e) {
      logger()->warn("Avatar of user {} kept as sent: {}", key, redact::safe_error_message(e));
    }
    write_file(file, content);
    logger()->info("Avatar saved to: {}", file.string());
    return file.string();
  } catch (const std::exception& e) {
    logger()->error("Error saving avatar: {}", redact::safe_error_message(e));
    return std::nullopt;
  }
}

// Unlike an avatar, a background is written byte for byte. Its subtype is checked before a folder
// or file is created, so a refused one leaves nothing on disk.
std::optional<std::string> save_background_image(Services& s, const std::string& key, const std::string& data_url) {
  if (!str::starts_with(data_url, kDataImage)) return std::nullopt;
  try {
    DataUrl d = parse_data_url(data_url);
    if (!safe_subtype(d.subtype)) throw std::runtime_error("unsupported image subtype");
    fs::path dir = s.storage.files().get_user_images_path(key) / "backgrounds";
    fs::create_directories(dir);
    fs::path file = fs::absolute(dir / ("background_" + stamp() + "." + d.subtype));
    write_file(file, d.bytes);
    logger()->info("Background saved to: {}", file.string());
    return file.string();
  } catch (const std::exception& e) {
    logger()->error("Error saving background: {}", redact::safe_error_message(e));
    return std::nullopt;
  }
}

namespace {

// ---- settings routes ----

http::Response list_settings(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  json st = read_settings(s, key);
  // Made an array up front so that a user without settings gets [] and not null.
  json out = json::array();
  for (const auto& [k, v] : st.items()) out.push_back({{"setting_key", k}, {"setting_value", v}});
  return http::Response::json_body(out);
}

// The image goes to disk before update_settings runs, so a saved path names a file that already
// exists.
http::Response save_setting(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  std::string setting = req.valid_query().value("setting_key", "");
  json value = sent_fields(req).value("setting_value", json());
  logger()->info("Saving setting {} ({} characters) for user {}", setting, value.dump().size(), key);

  if (setting == "user_profile" && value.is_object() && is_data_image(ja::member(value, "avatar"))) {
    logger()->info("Storing the avatar of setting {}", setting);
    if (auto path = save_avatar_image(s, key, value["avatar"].get<std::string>())) value["avatar"] = *path;
  }
  // Matches "background_image" and "background_image_2", but not "background_images". The picture
  // may sit in the url member of an object, whose other members stay, or be the whole value, which
  // then becomes the path string.
  if (setting == "background_image" || str::starts_with(setting, "background_image_")) {
    if (value.is_object() && is_data_image(ja::member(value, "url"))) {
      logger()->info("Storing the background of setting {}", setting);
      if (auto path = save_background_image(s, key, value["url"].get<std::string>())) value["url"] = *path;
    } else if (is_data_image(value)) {
      logger()->info("Storing the background of setting {}", setting);
      if (auto path = save_background_image(s, key, value.get<std::string>())) value = *path;
    }
  }
  try {
    update_settings(s, key, [&](json& st) { st[setting] = value; });
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to save settings: ") + e.what());
  }
  logger()->info("Setting {} saved for user {}", setting, key);
  return http::Response::json_body(json{{"success", true}, {"message", "Setting " + setting + " saved"}});
}

http::Response delete_setting(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  const std::string& setting = req.param("setting_key");
  // Reading first skips the write for a key that is not there; repeating a delete is therefore
  // answered with success too.
  if (!read_settings(s, key).contains(setting))
    return http::Response::json_body(json{{"success", true}, {"message", "Setting " + setting + " not found"}});
  try {
    update_settings(s, key, [&](json& st) { st.erase(setting); });
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to save settings: ") + e.what());
  }
  return http::Response::json_body(json{{"success", true}, {"message", "Setting " + setting + " deleted"}});
}

// For example 33.3333 becomes 3333.33, rounds to 3333 and returns 33.33.
double two_decimals(double v) { return std::round(v * 100.0) / 100.0; }

http::Response storage_usage(Services& s, http::Request& req) {
  std::string key = caller_key(s, req);
  long long total = 0;
  try {
    json info = s.storage.files().get_user_storage_info(key);
    if (info.is_object() && info.contains("total_size_bytes") && info["total_size_bytes"].is_number())
      total = info["total_size_bytes"].get<long long>();
  } catch (const std::exception& e) {
    logger()->warn("Storage use of user {} unknown: {}", key, redact::safe_error_message(e));
  }
  // The cast avoids integer division, where anything below the quota would give 0. 157286400 bytes
  // give 50.0; 400 MiB would give 133.33 and is capped at 100, while total_bytes keeps the full
  // sum.
  double percent = std::min(100.0, two_decimals(static_cast<double>(total) / kQuotaBytes * 100.0));
  return http::Response::json_body(json{{"total_bytes", total},
                                        {"total_mb", two_decimals(static_cast<double>(total) / 1048576.0)},
                                        {"limit_bytes", kQuotaBytes},
                                        {"limit_mb", 300.0},
                                        {"percent_used", percent}});
}

// ---- open image routes ----

http::Response image_answer(std::string bytes, const std::string& media_type) {
  http::Response res = http::Response::text(std::move(bytes), media_type);
  res.set_header("Cache-Control", kImageCache);
  // The type is chosen from the file extension while the bytes came from a user, so browsers are
  // told not to guess another type from the content.
  res.set_header("X-Content-Type-Options", "nosniff");
  return res;
}

http::Response not_found(const http::Request& req, const char* what) {
  http::Response res = http::error_response(404, what, req.path);
  res.set_header("Cache-Control", kImageCache);
  res.set_header("X-Content-Type-Options", "nosniff");
  return res;
}

// Regular files (links not followed) of images/<sub> in the key's folder whose names begin with
// `prefix`; nothing is created, and a folder on the way that is missing or a link gives none.
std::vector<fs::path> stored_images(Services& s, const std::string& key, const char* sub, const std::string& prefix) {
  std::vector<fs::path> out;
  try {
    // On the open routes the key comes straight from the address. It is checked before it becomes
    // part of a path, and a refused key looks the same as a user without images.
    storage::check_user_key(key);
  } catch (const std::exception&) {
    return out;
  }
  fs::path user = s.storage.files().users_dir() / ("user_" + key);
  std::error_code ec;
  // Each level is tested by itself because symlink_status leaves only the last part of a path
  // unfollowed; testing just the innermost folder would let a linked user or images folder
  // through.
  for (const fs::path& dir : {user, user / "images", user / "images" / sub})
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return out;
  // The error_code forms report failures without throwing: a failed open or step ends the loop,
  // and the files found so far are returned.
  for (fs::directory_iterator it(user / "images" / sub, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (str::starts_with(name, prefix) && fs::is_regular_file(it->symlink_status(ec))) out.push_back(it->path());
  }
  return out;
}

http::Response serve_avatar(Services& s, http::Request& req) {
  auto files = stored_images(s, req.param("user_id"), "avatars", "avatar_");
  if (files.empty()) return not_found(req, "Avatar not found");
  // The stamp has fixed width with the largest unit first, so name order is time order:
  // avatar_20250102_090000.png beats avatar_20241231_235959.png. With equal stamps the extension
  // decides, "png" over "jpeg".
  fs::path newest = *std::max_element(files.begin(), files.end(),
                                      [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  auto bytes = file_text::read(newest);
  if (!bytes) return not_found(req, "Avatar not found");
  std::string name = newest.filename().string();
  auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : str::lower(name.substr(dot + 1));
  if (ext == "png") return image_answer(std::move(*bytes), "image/png");
  if (ext == "gif") return image_answer(std::move(*bytes), "image/gif");
  // save_avatar_image does not write these extensions, so the branch serves files that reached the
  // folder another way.
  if (ext == "heic" || ext == "heif") {
    try {
      storage::ensure_image_library();
    } catch (const std::exception&) {
      return image_answer(std::move(*bytes), "image/jpeg");
    }
    try {
      return image_answer(storage::to_jpeg(*bytes, 85), "image/jpeg");
    } catch (const std::exception& e) {
      logger()->warn("Avatar {} served as stored: {}", name, redact::safe_error_message(e));
      return image_answer(std::move(*bytes), "application/octet-stream");
    }
  }
  return image_answer(std::move(*bytes), "image/jpeg");
}

// Rank of a background file: its stamp (after "background_default_" or "background_"), with
// unstamped names below stamped ones, then the name.
std::tuple<bool, std::string, std::string> background_rank(const fs::path& p) {
  std::string name = p.filename().string();
  // The prefixes are cut by length, 19 and 11 characters. The name must begin with "background_",
  // which stored_images guarantees here; substr throws on a name shorter than the cut.
  std::string rest = str::starts_with(name, "background_default_") ? name.substr(19) : name.substr(11);
  // The size test must come first, since the later ones index up to 14. Eight digits, "_" and six
  // digits make the 15 characters.
  bool stamped =
      rest.size() >= 15 && rest[8] == '_' &&
      std::all_of(rest.begin(), rest.begin() + 8, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
      std::all_of(rest.begin() + 9, rest.begin() + 15,
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  // Tuples compare from left to right, so the name only breaks ties.
  // background_default_20000101_000000.jpg ranks below background_20250301_120000.png, though by
  // name alone "d" sorts after "2".
  return {stamped, stamped ? rest.substr(0, 15) : "", name};
}

http::Response serve_background(Services& s, http::Request& req) {
  auto files = stored_images(s, req.param("user_id"), "backgrounds", "background_");
  if (files.empty()) return not_found(req, "Background not found");
  fs::path newest = *std::max_element(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return background_rank(a) < background_rank(b);
  });
  auto bytes = file_text::read(newest);
  if (!bytes) return not_found(req, "Background not found");
  std::string name = newest.filename().string();
  std::string type = "image/jpeg";
  if (str::ends_with(name, ".png")) type = "image/png";
  if (str::ends_with(name, ".gif")) type = "image/gif";
  return image_answer(std::move(*bytes), type);
}

}  // namespace

void add_settings_routes(http::Router& r, Services& s) {
  r.get("/settings", with(s, list_settings))
      .describe("The user's settings, one record per key")
      .guarded(http::Scope::Read);
  r.post("/settings", with(s, save_setting))
      .query({http::str_field("setting_key").required().max_len(kName)})
      .body(http::make_schema("WorkspaceSettingSave", {http::any_field("setting_value").nullable()}))
      .describe("Save a setting; avatars and backgrounds sent as data URLs are stored as files")
      .guarded(http::Scope::Write);
  r.del("/settings/{setting_key}", with(s, delete_setting)).describe("Delete a setting").guarded(http::Scope::Write);
  r.get("/storage/usage", with(s, storage_usage))
      .describe("The user's storage use against the quota")
      .guarded(http::Scope::Read);
  // Without a guarded call, these two routes take the user from the path instead of from a
  // signed-in caller.
  r.get("/avatar/{user_id}", with(s, serve_avatar)).describe("The user's newest avatar (open)");
  r.get("/background/{user_id}", with(s, serve_background)).describe("The user's newest background (open)");
}

}  // namespace zom::workspace
