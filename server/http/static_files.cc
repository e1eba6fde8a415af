#include "http/static_files.h"

#include <fstream>
#include <sstream>

#include "base/strings.h"

namespace zom::http {

namespace fs = std::filesystem;

std::string mime_type_for(const fs::path& p) {
  std::string ext = str::lower(p.extension().string());
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json" || ext == ".map") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  if (ext == ".txt" || ext == ".md") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::optional<fs::path> confined_path(const fs::path& root, const std::string& rel) {
  std::error_code ec;
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path rp(rel);
  if (rp.is_absolute()) return std::nullopt;
  for (const auto& part : rp)
    if (part == "..") return std::nullopt;
  fs::path candidate = fs::weakly_canonical(base / rp, ec);
  if (ec) return std::nullopt;
  auto b = base.begin(), c = candidate.begin();
  for (; b != base.end(); ++b, ++c)
    if (c == candidate.end() || *b != *c) return std::nullopt;
  return candidate;
}

namespace {
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

void mount_static(Router& router, const std::string& prefix, const fs::path& root) {
  auto serve = [root](Request& req) -> Response {
    std::string rel = req.param("path");
    auto not_found = [&]() {
      if (auto page = read_file(root / "404.html")) return Response::text(*page, "text/html; charset=utf-8", 404);
      return Response::json_body(json{{"detail", "Not Found"}}, 404);
    };
    auto p = confined_path(root, rel);
    if (!p) return not_found();
    std::error_code ec;
    if (fs::is_directory(*p, ec)) *p /= "index.html";
    if (!fs::is_regular_file(*p, ec)) return not_found();
    auto data = read_file(*p);
    if (!data) return not_found();
    Response res = Response::text(std::move(*data), mime_type_for(*p));
    res.set_header("X-Content-Type-Options", "nosniff");
    return res;
  };
  router.get(prefix, serve).hidden();
  router.get(prefix + "/{path:path}", serve).hidden();
}

}  // namespace zom::http
