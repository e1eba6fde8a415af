#include "base/secret_env.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/redact.h"

extern char** environ;

namespace zom::secret_env {

namespace {

// Secrets whose names do not say so.
constexpr std::array<std::string_view, 5> kNamed = {
    "ZOM_DB_URI", "DATABASE_URL", "TESSARYN_DEVELOPER_KEY", "PGPASSFILE", "MYSQL_PWD",
};

}  // namespace

bool is_secret_name(std::string_view name) {
  if (name.empty()) return false;
  if (std::find(kNamed.begin(), kNamed.end(), name) != kNamed.end()) return true;
  if (name == "PWD" || name == "OLDPWD") return false;  // the shell's folders, not passwords
  if (redact::is_sensitive_key(std::string(name))) return true;
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper.find("PASSWD") != std::string::npos || upper.find("CREDENTIAL") != std::string::npos;
}

std::vector<std::string> present_names() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    if (is_secret_name(name)) out.emplace_back(name);
  }
  return out;
}

}  // namespace zom::secret_env
