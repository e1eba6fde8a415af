/*
 * Decides by name alone whether an environment variable holds a backend secret, and lists the
 * matching names set in this process. A name counts when it is in a fixed list, or when it has one
 * of three prefixes and also contains a telling word. The listing walks the process environment
 * and puts each name through that same test. Nothing is cached, so a variable set after a call
 * shows up in the next one.
 */
#include "base/child_env.h"

#include <algorithm>
#include <array>
#include <string_view>

extern char** environ;

namespace zom::child_env {

namespace {

// Holds names the pattern below would miss, such as DATABASE_URL (no prefix) or
// TESSARYN_DEVELOPER_KEY (no telling word). The size is part of the type, so a further name needs
// a higher count.
constexpr std::array<std::string_view, 18> kNames = {"TESSARYN_SECRETS_KEY",
                                                     "ZOM_AUTH_SECRET_KEY",
                                                     "TESSARYN_BOOTSTRAP_ADMIN_PASSWORD",
                                                     "TESSARYN_DEVELOPER_KEY",
                                                     "SMTP_USERNAME",
                                                     "SMTP_PASSWORD",
                                                     "ZOM_DB_URI",
                                                     "ZOM_DATABASE_URI",
                                                     "DATABASE_URL",
                                                     "PGPASSWORD",
                                                     "MYSQL_PWD",
                                                     "POSTGRES_PASSWORD",
                                                     "MYSQL_PASSWORD",
                                                     "HCLOUD_TOKEN",
                                                     "HETZNER_API_TOKEN",
                                                     "ANTHROPIC_API_KEY",
                                                     "GITHUB_TOKEN",
                                                     "GITLAB_TOKEN"};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool is_backend_secret_name(const std::string& name) {
  if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return true;
  std::string_view n = name;
  // Without the prefix condition a user's own NPM_TOKEN would count as a backend secret and be
  // withheld from builds that need it.
  if (!(starts_with(n, "TESSARYN_") || starts_with(n, "ZOM_") || starts_with(n, "SMTP_"))) return false;
  // The word may stand anywhere after or inside the name and case matters, so ZOM_TOKENIZER counts
  // too.
  for (std::string_view word : {"SECRET", "PASSWORD", "PASSWD", "TOKEN", "PRIVATE_KEY"}) {
    if (n.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<std::string> backend_secret_names() {
  std::vector<std::string> out;
  // environ itself can be null, for example after clearenv; otherwise a null pointer ends the
  // array.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    auto eq = entry.find('=');
    // For an entry without '=' eq is npos, and substr then takes the whole entry as the name.
    std::string name(entry.substr(0, eq));
    if (is_backend_secret_name(name)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  // unique drops only neighbouring repeats, so it relies on the sort before it.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace zom::child_env
