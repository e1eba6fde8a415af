/*
 * Decides by name alone whether an environment variable is a secret, and lists such names from the
 * running process. A name counts when it stands in the fixed list, or when it has one of the
 * program's own prefixes and also carries a secret word. Values are never looked at, and matching
 * is case-sensitive.
 */
#include "platform/secret_env.h"

#include <algorithm>
#include <array>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace zom::secret_env {

namespace {

// Secrets whose names do not say whose they are.
constexpr std::array<std::string_view, 20> kNamed = {"TESSARYN_SECRETS_KEY",
                                                     "ZOM_AUTH_SECRET_KEY",
                                                     "TESSARYN_BOOTSTRAP_ADMIN_PASSWORD",
                                                     "TESSARYN_DEVELOPER_KEY",
                                                     "SMTP_USERNAME",
                                                     "SMTP_PASSWORD",
                                                     "ZOM_DB_URI",
                                                     "ZOM_DATABASE_URI",
                                                     "DATABASE_URL",
                                                     "PGPASSWORD",
                                                     "PGPASSFILE",
                                                     "MYSQL_PWD",
                                                     "POSTGRES_PASSWORD",
                                                     "MYSQL_PASSWORD",
                                                     "HCLOUD_TOKEN",
                                                     "HETZNER_API_TOKEN",
                                                     "ANTHROPIC_API_KEY",
                                                     "GITHUB_TOKEN",
                                                     "GITLAB_TOKEN",
                                                     "GOOGLE_APPLICATION_CREDENTIALS"};

constexpr std::array<std::string_view, 4> kOwnPrefixes = {"TESSARYN_", "ZOM_", "SMTP_", "DB_"};
// KEY alone is not a secret word, so TESSARYN_DEVELOPER_KEY is found only through kNamed. A new
// secret whose name has none of these words must be added there.
constexpr std::array<std::string_view, 7> kSecretWords = {"SECRET", "PASSWORD",   "PASSWD",     "PWD",
                                                          "TOKEN",  "CREDENTIAL", "PRIVATE_KEY"};

}  // namespace

bool is_secret_name(std::string_view name) {
  if (name.empty()) return false;
  if (std::find(kNamed.begin(), kNamed.end(), name) != kNamed.end()) return true;
  bool own = std::any_of(kOwnPrefixes.begin(), kOwnPrefixes.end(),
                         [&](std::string_view p) { return name.substr(0, p.size()) == p; });
  // Without an own prefix a secret word does not count, so PWD and NPM_TOKEN stay visible to child
  // processes.
  if (!own) return false;
  // The word may stand anywhere: DB_PASSWD_OLD has the prefix DB_ and contains PASSWD, so it
  // counts.
  return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                     [&](std::string_view w) { return name.find(w) != std::string_view::npos; });
}

std::vector<std::string> present_names() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // An entry without "=" gives npos, and substr then takes the whole entry as the name.
    std::string_view name = entry.substr(0, entry.find('='));
    if (is_secret_name(name)) out.emplace_back(name);
  }
  // Sorting comes first because std::unique drops only equal neighbours, and an environment block
  // can hold a name twice.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace zom::secret_env
