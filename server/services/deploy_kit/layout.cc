/*
 * Derives an app's remote paths, service user and upstream name from its options by string work
 * alone, without contacting the server. The slug names the folders under /etc, /var/log and
 * /var/lib, so two roots with the same last component share them.
 */
#include "services/deploy_kit/layout.h"

#include "base/strings.h"

namespace zom::deploy_kit {

std::string normalize_remote_path(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

RemoteLayout make_layout(const DeployOptions& options, const std::string& db_filename) {
  RemoteLayout l;
  l.root = options.remote_app_root;
  while (l.root.size() > 1 && l.root.back() == '/') l.root.pop_back();
  l.zom_dir = l.root + "/server/zom";
  std::string normalised = normalize_remote_path(options.remote_app_root);
  // For "/opt//shop/" the normalised form is "/opt/shop" and the slug "shop".
  auto slash = normalised.rfind('/');
  l.slug = slash == std::string::npos ? normalised : normalised.substr(slash + 1);
  // Reached for "/" or an empty root; without a name the paths would end in a bare slash.
  if (l.slug.empty()) l.slug = "zom_app";
  l.etc = "/etc/" + l.slug;
  l.logs = "/var/log/" + l.slug;
  l.persist = "/var/lib/" + l.slug;
  l.data = l.persist + "/data";
  l.storage = l.persist + "/storage";
  l.db_filename = db_filename.empty() ? "zom.db" : db_filename;
  l.db_path = l.data + "/" + l.db_filename;
  l.web = options.web_root;
  l.service = options.service_name;
  // Trimming only tests for blank; other names are kept as given.
  l.user = str::trim(options.service_user).empty() ? "www-data" : options.service_user;
  l.port = options.zom_port;
  std::string base = options.service_name.empty() ? l.slug : options.service_name;
  for (char& c : base) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) c = '_';
  }
  l.upstream = base;
  return l;
}

}  // namespace zom::deploy_kit
