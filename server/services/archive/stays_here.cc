#include "services/archive/stays_here.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "base/strings.h"
#include "platform/app_paths.h"

namespace zom::archive {

namespace fs = std::filesystem;
using str::ends_with;
using str::starts_with;

namespace {

const std::vector<std::string>& left_out_names() {
  static const std::vector<std::string> names = {".git",      "node_modules",       ".venv",      "__pycache__",
                                                 ".DS_Store", ".tessaryn-rollback", "deploy_data"};
  return names;
}

const std::vector<std::string>& database_suffixes() {
  static const std::vector<std::string> s = {".db", ".db-journal", ".db-wal", ".db-shm"};
  return s;
}

const std::vector<std::string>& key_suffixes() {
  static const std::vector<std::string> s = {".pem", ".key", ".p12", ".pfx"};
  return s;
}

// Below the product root (a leading "app/" of the archive form dropped).
const std::vector<std::string>& backend_state_paths() {
  static const std::vector<std::string> p = {"server/data",
                                             "server/logs",
                                             "server/zom/data",
                                             "server/zom/logs",
                                             "server/zom/storage",
                                             "server/zom/backups",
                                             "server/zom/plugins/deploy_data",
                                             "server/zom/tessaryn_settings.json"};
  return p;
}

bool at_or_below(const std::string& path, const std::string& top) {
  return path == top || (starts_with(path, top) && path.size() > top.size() && path[top.size()] == '/');
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::string part;
  for (char c : path) {
    if (c == '/') {
      if (!part.empty() && part != ".") out.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

std::string joined(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) out += (out.empty() ? "" : "/") + parts[i];
  return out;
}

bool base_name_stays(const std::string& base, bool is_folder) {
  std::string l = str::lower(base);
  if (l == ".env" || (starts_with(l, ".env.") && l != ".env.example")) return true;
  for (const auto& s : database_suffixes())
    if (ends_with(l, s)) return true;
  // ".sqlite", ".sqlite3", ".sqlite-wal", ".sqlite3-shm": the suffix, a digit or none, then the end or "-".
  if (auto at = l.rfind(".sqlite"); at != std::string::npos) {
    size_t i = at + 7;
    if (i < l.size() && std::isdigit(static_cast<unsigned char>(l[i]))) ++i;
    if (i == l.size() || (l[i] == '-' && l.find('.', i) == std::string::npos)) return true;
  }
  if (ends_with(l, ".pyc")) return true;
  if (is_folder) return false;
  for (const auto& s : key_suffixes())
    if (ends_with(l, s)) return true;
  // SSH keys: id_rsa, id_ed25519, id_deploy and their .pub halves; id_mapping.cc is source.
  if (starts_with(l, "id_") && l.size() > 3 && (l.find('.') == std::string::npos || ends_with(l, ".pub"))) return true;
  return false;
}

// "db" -> "[dD][bB]": a glob matching the text in any case.
std::string any_case(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      out += '[';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool stays_here(const std::string& relative, bool is_folder) {
  std::vector<std::string> parts = components(relative);
  if (parts.empty()) return false;
  for (const auto& part : parts)
    for (const auto& n : left_out_names())
      if (part == n) return true;
  if (base_name_stays(parts.back(), is_folder)) return true;
  for (size_t from : {size_t{0}, size_t{1}}) {
    if (from == 1 && parts[0] != "app") break;
    std::string rest = joined(parts, from);
    for (const auto& p : backend_state_paths())
      if (at_or_below(rest, p)) return true;
  }
  return false;
}

StaysHere StaysHere::below(const fs::path& root, const std::vector<fs::path>& private_folders) {
  StaysHere rule;
  std::error_code ec;
  fs::path base = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) base = fs::absolute(root).lexically_normal();
  for (const auto& folder : private_folders) {
    if (folder.empty()) continue;
    std::error_code fec;
    fs::path f = fs::weakly_canonical(fs::absolute(folder, fec), fec);
    if (fec) f = fs::absolute(folder).lexically_normal();
    if (f == base || !app_paths::lies_within(f, base)) continue;
    std::string r = f.lexically_relative(base).generic_string();
    if (std::find(rule.private_paths_.begin(), rule.private_paths_.end(), r) == rule.private_paths_.end())
      rule.private_paths_.push_back(r);
  }
  return rule;
}

bool StaysHere::leaves_out(const std::string& relative, bool is_folder) const {
  if (stays_here(relative, is_folder)) return true;
  std::string path = joined(components(relative), 0);
  for (const auto& p : private_paths_) {
    if (at_or_below(path, p)) return true;
  }
  return false;
}

std::string dockerignore_text() {
  std::vector<std::string> lines;
  // Last match wins: the SSH key rule and the .env exception come before the rules that must win over them.
  lines.push_back("**/" + any_case("id_") + "*");
  lines.push_back("!**/" + any_case("id_") + "*.*");
  lines.push_back("**/" + any_case("id_") + "*" + any_case(".pub"));
  lines.push_back("**/" + any_case(".env"));
  lines.push_back("**/" + any_case(".env.") + "*");
  lines.push_back("!**/" + any_case(".env.example"));
  for (const auto& n : left_out_names()) lines.push_back("**/" + n);
  for (const auto& s : key_suffixes()) lines.push_back("**/*" + any_case(s));
  for (const auto& s : database_suffixes()) lines.push_back("**/*" + any_case(s));
  lines.push_back("**/*" + any_case(".sqlite"));
  lines.push_back("**/*" + any_case(".sqlite") + "[0-9]");
  lines.push_back("**/*" + any_case(".sqlite") + "-*");
  lines.push_back("**/*" + any_case(".sqlite") + "[0-9]-*");
  lines.push_back("**/*" + any_case(".pyc"));
  for (const auto& p : backend_state_paths()) {
    lines.push_back(p);
    lines.push_back("app/" + p);
  }
  // The context root of an installed server edition: its settings, data and logs.
  for (const char* p : {"data", "logs", "backups"}) lines.push_back(p);
  std::string out = "# What of this installation stays on this machine (written by the installer; do not edit).\n";
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::vector<std::string> rsync_patterns() {
  std::vector<std::string> out;
  for (const auto& n : left_out_names()) out.push_back(n);
  out.push_back(any_case(".env"));
  out.push_back(any_case(".env.") + "*");
  for (const auto& s : key_suffixes()) out.push_back("*" + any_case(s));
  for (const char* kind : {"rsa", "dsa", "ecdsa", "ed25519", "ecdsa_sk", "ed25519_sk"})
    out.push_back(any_case(std::string("id_") + kind));
  out.push_back(any_case("id_") + "*" + any_case(".pub"));
  for (const auto& s : database_suffixes()) out.push_back("*" + any_case(s));
  out.push_back("*" + any_case(".sqlite") + "*");
  out.push_back("*" + any_case(".pyc"));
  for (const auto& p : backend_state_paths()) out.push_back("/" + p + (ends_with(p, ".json") ? "" : "/"));
  return out;
}

}  // namespace zom::archive
