/*
 * Decides whether a set of deploy options may go ahead, by testing folder paths for where they
 * point and text values for the characters they hold. Each check returns an empty optional for an
 * accepted value and a refusal sentence otherwise, so validate_deploy_options can chain them and
 * stop at the first refusal. It tests the two root paths first, derives the layout from them,
 * compares the folders with one another and then goes through the single values. Path comparisons
 * work on the lists made by components(), so extra slashes make no difference to them.
 */
#include "services/deploy_kit/validators.h"

#include <array>

#include "base/strings.h"
#include "services/deploy_kit/layout.h"

namespace zom::deploy_kit {

namespace {

// Spelled out as ASCII ranges, so the answer does not depend on the locale and the bytes of a
// UTF-8 letter such as "é" do not count as letters.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
// The cast matters where char is signed: the first byte of "é" is 0xC3, which would be negative
// and so below 0x20. As an unsigned value it is 195 and passes.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

std::string named(std::string_view field, const std::string& what) { return std::string(field) + " " + what; }

// Path components of an absolute path (empty ones dropped).
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  for (auto& part : str::split(path, '/')) {
    // Dropping empty parts gives "/opt//shop/" and "/opt/shop" the same list {opt, shop}, and
    // gives "/" an empty list.
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// These are matched by equality only: "/var/www" is refused while "/var/www/shop" is accepted.
// Single-component folders need no entry, since the component count already refuses them.
constexpr std::array<const char*, 10> kSharedParents = {
    "/var/www", "/var/lib",   "/var/log",  "/var/backups",  "/var/cache",
    "/var/tmp", "/var/spool", "/var/mail", "/opt/projects", "/srv/git",
};
// These are matched with path_within, so the folder and whatever lies below it are refused. Whole
// components are compared, which is why "/lib" does not cover "/lib64" and both are listed.
constexpr std::array<const char*, 13> kSystemTrees = {
    "/etc", "/usr", "/boot", "/proc", "/sys", "/dev", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/run", "/root",
};

}  // namespace

bool path_within(const std::string& inner, const std::string& outer) {
  auto in = components(inner);
  auto out = components(outer);
  // Besides answering early, this keeps in[i] in range in the loop below. Equal lists pass through
  // the loop and count as within; an outer path of "/" has no components and so contains any path.
  if (out.size() > in.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    if (in[i] != out[i]) return false;
  }
  return true;
}

bool paths_overlap(const std::string& a, const std::string& b) { return path_within(a, b) || path_within(b, a); }

std::optional<std::string> check_remote_path_safety(const std::string& path, std::string_view field) {
  if (path.empty() || path.front() != '/') return named(field, "must be an absolute path: " + path);
  for (char c : path) {
    bool ok = is_alnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '@' || c == '+' || c == '~';
    // Unlike the other refusals here, this one leaves the path out, so a line feed or other odd
    // byte found by the loop is not copied into the message.
    if (!ok) return named(field, "holds characters outside [A-Za-z0-9._@+~-/]");
  }
  auto parts = components(path);
  for (const auto& p : parts) {
    // Must run before the folder tests, which compare names and do not resolve "..".
    // "/opt/shop/../../etc" begins with opt, so the /etc entry would not match it.
    if (p == "." || p == "..") return named(field, "must not hold \".\" or \"..\" components: " + path);
  }
  if (parts.size() < 2) return named(field, "must have at least two path components: " + path);
  // Rebuilds the path with single slashes and no trailing one. The shared folder test below
  // compares strings, so "/var/www/" has to become "/var/www" to be recognised.
  std::string normal = "/" + str::join(parts, "/");
  for (const char* tree : kSystemTrees) {
    if (path_within(normal, tree)) return named(field, "must not lie under " + std::string(tree) + ": " + path);
  }
  for (const char* shared : kSharedParents) {
    if (normal == shared) return named(field, "must not be the shared folder " + normal);
  }
  return std::nullopt;
}

// Judges the item as if it were already joined to zom_dir, so the path rules are reused. A zom_dir
// that fails those rules itself makes the item fail too.
std::optional<std::string> check_preserve_path(const std::string& item, const std::string& zom_dir) {
  std::string t = str::trim(item);
  auto refuse = [&](const std::string& what) { return "preserve_paths " + what + ": " + t; };
  // "~" is refused only in front, where a shell would expand it to a home folder; further inside
  // an item it is an ordinary character.
  if (t.empty() || t.front() == '/' || t.front() == '~') return refuse("must be a path inside the framework folder");
  for (const auto& p : components(t)) {
    if (p == "." || p == "..") return refuse("must not hold \".\" or \"..\" components");
  }
  std::string plain = t;
  // The path character set has no wildcards, so they are replaced in a copy before the path check.
  // With the framework folder /opt/shop/server/zom, "*.db" is checked as
  // /opt/shop/server/zom/x.db, while the refusal text still shows the item as given.
  for (char& c : plain)
    if (c == '*' || c == '?') c = 'x';
  std::string full = normalize_remote_path(zom_dir + "/" + plain);
  if (check_remote_path_safety(full, "preserve_paths") || !path_within(full, normalize_remote_path(zom_dir)) ||
      full == normalize_remote_path(zom_dir))
    return refuse("must be a path inside the framework folder");
  return std::nullopt;
}

std::optional<std::string> check_slug(const std::string& slug, std::string_view field) {
  // The emptiness test comes first so that slug[0] is read only when there is a character. The
  // value is not trimmed, so a blank at either end is refused by the loop below.
  bool ok = !slug.empty() && slug.size() <= 64 && (is_alnum(slug[0]) || slug[0] == '_');
  for (char c : slug) ok = ok && (is_alnum(c) || c == '.' || c == '_' || c == '-');
  if (!ok) return named(field, "must end in a folder name of [A-Za-z0-9._-] (at most 64, not starting with . or -)");
  return std::nullopt;
}

std::optional<std::string> check_service_name(const std::string& name, std::string_view field) {
  bool ok = !name.empty() && name.size() <= 100 && (is_alnum(name[0]) || name[0] == '_');
  // Once ok is false it stays false, so one bad character anywhere decides the result. "@" is
  // allowed after the first character for instance names such as "app@1".
  for (char c : name) ok = ok && (is_alnum(c) || c == '.' || c == '_' || c == '-' || c == '@');
  if (!ok) return named(field, "must be a unit name of [A-Za-z0-9_.@-] (at most 100, not starting with . @ or -)");
  return std::nullopt;
}

std::optional<std::string> check_service_user(const std::string& user, std::string_view field) {
  bool ok = !user.empty() && user.size() <= 32 && ((user[0] >= 'a' && user[0] <= 'z') || user[0] == '_');
  for (char c : user) ok = ok && (is_lower_alnum(c) || c == '_' || c == '-');
  if (!ok) return named(field, "must match ^[a-z_][a-z0-9_-]{0,31}$");
  return std::nullopt;
}

std::optional<std::string> check_namespace(const std::string& value, std::string_view field) {
  // Only this test uses a trimmed copy. The length and character tests look at the value as given,
  // so blanks around a name count towards the limit and are accepted.
  if (str::trim(value).empty()) return named(field, "must not be blank");
  if (value.size() > 200) return named(field, "must be at most 200 characters long");
  for (char c : value) {
    if (is_control(c) || c == '%' || c == '"' || c == '\\') {
      return named(field, "must not hold control characters, %, \" or backslashes");
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_timezone(const std::string& value, std::string_view field) {
  std::string tz = str::trim(value);
  if (tz.empty()) return std::nullopt;
  bool ok = tz.size() <= 64 && tz.front() != '/' && tz.back() != '/';
  std::string part;
  // The added "/" closes the last component, so it is tested like the others without extra code
  // after the loop. "Europe/Berlin" is read as "Europe/Berlin/" and tested at two slashes;
  // "Europe//Berlin" fails at the second slash because part is empty.
  for (char c : tz + "/") {
    if (!ok) break;
    if (c == '/') {
      // The dash is refused only at the start of a component, so "Etc/GMT-3" passes and "Etc/-3"
      // does not.
      ok = !part.empty() && part != "." && part != ".." && part.front() != '-';
      part.clear();
      continue;
    }
    ok = is_alnum(c) || c == '_' || c == '+' || c == '-';
    part += c;
  }
  if (!ok) return named(field, "must be a timezone name such as Europe/Berlin");
  return std::nullopt;
}

std::optional<std::string> check_domain(const std::string& value, std::string_view field) {
  std::string d = str::trim(value);
  if (d.empty()) return std::nullopt;
  std::string rest = d;
  // A site's names are host names: nginx takes no scheme in server_name.
  if (rest.find("://") != std::string::npos) return named(field, "must be a host name without a scheme (no https://)");
  std::string host = rest;
  auto colon = rest.find(':');
  if (colon != std::string::npos) {
    host = rest.substr(0, colon);
    std::string port = rest.substr(colon + 1);
    bool port_ok = !port.empty() && port.size() <= 5;
    for (char c : port) port_ok = port_ok && c >= '0' && c <= '9';
    if (!port_ok) return named(field, "must be a host name with an optional :port");
  }
  // One leading wildcard label is taken off before the character test, which has no "*".
  // "*.shop.test" is checked as "shop.test", while "*.*.shop.test" still holds a "*" and is
  // refused.
  if (str::starts_with(host, "*.")) host = host.substr(2);
  bool ok = !host.empty() && host.size() <= 253 && host.front() != '-' && host.front() != '.';
  for (char c : host) ok = ok && (is_alnum(c) || c == '.' || c == '-');
  // Two dots in a row would mean an empty label, which the character loop cannot see because each
  // dot is allowed by itself.
  if (ok && host.find("..") != std::string::npos) ok = false;
  if (!ok) return named(field, "must be a host name of [A-Za-z0-9.-] with an optional :port");
  return std::nullopt;
}

std::optional<std::string> check_route(const std::string& value, std::string_view field) {
  std::string r = str::trim(value);
  if (r.empty()) return std::nullopt;
  bool ok = r.front() == '/';
  for (size_t i = 0; i < r.size() && ok; ++i) {
    char c = r[i];
    ok = is_alnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '~' || (c == '*' && i + 1 == r.size());
  }
  if (ok) {
    // Compares whole components, so "/a..b" passes and "/../x" is refused.
    for (const auto& p : str::split(r, '/')) ok = ok && p != "..";
  }
  if (!ok) return named(field, "must be a path of [A-Za-z0-9._~/-] starting with \"/\" (one trailing * allowed)");
  return std::nullopt;
}

// Each item has to be exactly one source: an inner blank would make two of it, and ";" would start
// another directive. Because single quotes are refused, keywords such as 'unsafe-inline' cannot be
// added through these lists.
std::optional<std::string> check_csp_source(const std::string& value, std::string_view field) {
  std::string s = str::trim(value);
  for (char c : s) {
    if (is_control(c) || c == ' ' || c == ';' || c == ',' || c == '\'' || c == '"' || c == '{' || c == '}' ||
        c == '\\' || c == '$') {
      return named(field, "sources must not hold blanks, ; , quotes, braces, backslashes or $");
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_env_name(const std::string& name) {
  std::string k = str::trim(name);
  // A blank name is accepted here, so a nullopt does not prove that there is a name to write.
  if (k.empty()) return std::nullopt;
  bool ok = !(k[0] >= '0' && k[0] <= '9');
  for (char c : k) ok = ok && (is_alnum(c) || c == '_');
  if (!ok) return "Invalid environment variable name: " + k;
  return std::nullopt;
}

std::optional<std::string> check_no_control_chars(const std::string& value, std::string_view field) {
  for (char c : value) {
    if (is_control(c)) return named(field, "must not hold control characters");
  }
  return std::nullopt;
}

std::optional<std::string> check_site_lists(const DeployOptions& o) {
  if (o.custom_routes) {
    for (const auto& route : *o.custom_routes) {
      if (auto e = check_route(route, "custom_routes")) return e;
    }
  }
  // Pairs each option name with a pointer to its list, so the loop can name the right field
  // without copying lists. *list is the optional and **list the vector inside it.
  const std::pair<const char*, const std::optional<std::vector<std::string>>*> csp[] = {
      {"csp_extra_script_src", &o.csp_extra_script_src},
      {"csp_extra_connect_src", &o.csp_extra_connect_src},
      {"csp_extra_frame_src", &o.csp_extra_frame_src},
      {"csp_extra_media_src", &o.csp_extra_media_src},
  };
  for (const auto& [field, list] : csp) {
    if (!*list) continue;
    for (const auto& source : **list) {
      if (auto e = check_csp_source(source, field)) return e;
    }
  }
  return std::nullopt;
}

std::optional<std::string> validate_deploy_options(const DeployOptions& o) {
  if (auto e = check_remote_path_safety(o.remote_app_root, "remote_app_root")) return e;
  if (auto e = check_remote_path_safety(o.web_root, "web_root")) return e;
  // Built only after both root paths have passed, so the folders derived from the root start from
  // a checked path.
  RemoteLayout l = make_layout(o);
  std::string root = normalize_remote_path(o.remote_app_root);
  std::string web = normalize_remote_path(o.web_root);
  // Has to come before the containment test, because path_within is also true for equal paths and
  // would answer with the other message.
  if (root == web) return std::string("Web root must differ from the backend root to avoid wiping server/zom.");
  // Only this direction is refused: emptying a web root above the application would take the
  // application with it. A web root below the root, such as /opt/shop/web under /opt/shop, is
  // accepted unless it falls in the framework folder.
  if (path_within(root, web)) return std::string("web_root must not contain the application root: ") + web;
  if (path_within(web, normalize_remote_path(l.zom_dir))) {
    return std::string("web_root must not lie inside the framework folder ") + l.zom_dir;
  }
  for (const std::string& data : {l.persist, l.logs}) {
    if (paths_overlap(web, data)) return "web_root must not overlap the app's folder " + data;
    if (paths_overlap(root, data)) return "remote_app_root must not overlap the app's folder " + data;
  }
  // The path check allows "@", "+" and "~", which is wider than the slug set after the first
  // character. A root of /opt/a+b gets this far and is refused here, under the default field name
  // remote_app_root.
  if (auto e = check_slug(l.slug)) return e;
  if (o.preserve_paths) {
    for (const auto& item : *o.preserve_paths) {
      if (auto e = check_preserve_path(item, l.zom_dir)) return e;
    }
  }
  if (auto e = check_service_name(o.service_name)) return e;
  if (auto e = check_domain(o.domain)) return e;
  if (auto e = check_route(o.route_prefix)) return e;
  if (auto e = check_namespace(o.namespace_name)) return e;
  if (o.zom_port < 1 || o.zom_port > 65535) return std::string("zom_port must lie in 1-65535");
  if (o.domain_aliases) {
    for (const auto& alias : *o.domain_aliases) {
      if (auto e = check_domain(alias, "domain_aliases")) return e;
    }
  }
  // A blank user stands for www-data. Any other value is checked untrimmed, so " tsudo" is refused
  // for its leading blank.
  if (auto e = check_service_user(str::trim(o.service_user).empty() ? "www-data" : o.service_user)) return e;
  if (o.set_auth_secret) {
    if (auto e = check_no_control_chars(*o.set_auth_secret, "set_auth_secret")) return e;
  }
  if (o.public_api_key) {
    if (auto e = check_no_control_chars(*o.public_api_key, "public_api_key")) return e;
  }
  if (o.env_vars) {
    for (const auto& [key, value] : *o.env_vars) {
      if (auto e = check_env_name(key)) return e;
      // The field is built from the trimmed key, giving "env_vars.TOKEN" for " TOKEN ". The value
      // is checked even when the key is blank, since check_env_name lets blank keys through.
      if (auto e = check_no_control_chars(value, "env_vars." + str::trim(key))) return e;
    }
  }
  if (o.zom_timezone) {
    if (auto e = check_timezone(*o.zom_timezone)) return e;
  }
  if (auto e = check_site_lists(o)) return e;
  if (o.firebase_auth_domain) {
    if (auto e = check_domain(*o.firebase_auth_domain, "firebase_auth_domain")) return e;
  }
  return std::nullopt;
}

}  // namespace zom::deploy_kit
