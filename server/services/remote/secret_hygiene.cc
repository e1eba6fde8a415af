/*
 * Masks deploy secrets in log text, reads and writes environment file lines, and limits the stored
 * secret files to their owner. For masking, collect_deploy_secrets gathers the known values,
 * longest first, and redact_deploy_output applies that list to each line before the pattern rules
 * of base/redact.h. The list must keep its order, because replacement runs through it from front
 * to back. format_env_assignment and parse_env_assignment_line are a pair: what the first escapes,
 * the second undoes through shell_words.
 */
#include "services/remote/secret_hygiene.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <stdexcept>

#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "services/remote/connections.h"

namespace zom::remote {

namespace fs = std::filesystem;

namespace {

auto& logger() {
  static auto l = log::get("zom.deploy.secrets");
  return l;
}

// Tests ASCII ranges, so the locale has no effect. 1A and A-B fail, and so does an empty key,
// which must be caught before key[0] is read.
bool valid_env_key(const std::string& key) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (key.empty() || !letter(key[0])) return false;
  return std::all_of(key.begin(), key.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// POSIX shell-word splitting (quotes removed, escapes applied outside single quotes).
// Nothing when a quote is left open or a trailing backslash escapes nothing.
std::optional<std::vector<std::string>> shell_words(const std::string& s) {
  std::vector<std::string> words;
  std::string cur;
  // Kept apart from cur so that a quoted empty string still counts: '' gives one empty word, while
  // blanks alone give none.
  bool in_word = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (is_blank(c)) {
      if (in_word) {
        words.push_back(cur);
        cur.clear();
        in_word = false;
      }
      ++i;
    } else if (c == '\'') {
      in_word = true;
      size_t end = s.find('\'', i + 1);
      if (end == std::string::npos) return std::nullopt;
      cur.append(s, i + 1, end - i - 1);
      i = end + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char d = s[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // Inside double quotes a backslash escapes only these four characters: \$ gives $, but \n
        // stays a backslash and an n.
        if (d == '\\' && i + 1 < s.size() && std::string_view("\"\\$`").find(s[i + 1]) != std::string_view::npos) {
          cur += s[i + 1];
          i += 2;
          continue;
        }
        cur += d;
        ++i;
      }
      if (!closed) return std::nullopt;
    } else if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      in_word = true;
      cur += s[i + 1];
      i += 2;
    } else {
      in_word = true;
      cur += c;
      ++i;
    }
  }
  if (in_word) words.push_back(cur);
  return words;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A % without two hex digits after it is copied as it stands: p%40ss gives p@ss, and 50% stays
    // 50%.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The password of a URL split the usual way (netloc between "//" and the next / ? #).
std::optional<std::string> url_password(const std::string& value) {
  auto scheme_end = value.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  size_t start = scheme_end + 3;
  size_t end = value.find_first_of("/?#", start);
  std::string netloc = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // The last @ ends the user part and the first colon in it ends the user name, so u:p@q@h gives
  // the password p@q.
  auto at = netloc.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  std::string userinfo = netloc.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return percent_decode(userinfo.substr(colon + 1));
}

std::string text_of(const json& v) {
  if (v.is_null()) return "";
  // dump() would put quotes around a string, and the quoted form would not match the bare value in
  // a log.
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Splits at every line break that str.splitlines knows (\n, \r, \r\n, \v, \f, \x1c-\x1e, U+0085,
// U+2028, U+2029); a final line break yields no empty last line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  size_t i = 0;
  auto flush = [&] {
    lines.push_back(cur);
    cur.clear();
  };
  while (i < text.size()) {
    // char may be signed, and a byte such as 0xc2 would then be negative and never equal the
    // constants below.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      flush();
      // A \r\n pair is one break; stepping over the \r alone would add an empty line.
      i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\n' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e) {
      flush();
      ++i;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      flush();
      i += 2;
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      flush();
      i += 3;
    } else {
      cur += text[i];
      ++i;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

}  // namespace

std::string format_env_assignment(const std::string& key, const std::string& value) {
  std::string k = str::trim(key);
  if (!valid_env_key(k)) throw std::invalid_argument("Invalid environment variable name: " + k);
  // Double quotes with \ " $ ` escaped: systemd's EnvironmentFile= and a shell read the same value
  // from it (in a single-quoted value systemd keeps the quote of '\'' as text).
  std::string out = k + "=\"";
  for (char c : value) {
    // These are the same four characters that shell_words unescapes in double quotes, so a$b is
    // written as a\$b and read back as a$b.
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::optional<std::pair<std::string, std::string>> parse_env_assignment_line(const std::string& line) {
  std::string s = str::trim(line);
  if (s.empty() || s[0] == '#') return std::nullopt;
  auto eq = s.find('=');
  if (eq == std::string::npos) return std::nullopt;
  std::string key = str::trim(s.substr(0, eq));
  // A line such as "export A=1" yields the key "export A", which fails here, so the line counts as
  // no assignment.
  if (!valid_env_key(key)) return std::nullopt;
  std::string raw = str::trim(s.substr(eq + 1));
  if (raw.empty()) return std::make_pair(key, std::string());
  if (raw[0] == '\'' || raw[0] == '"') {
    auto words = shell_words(raw);
    // Only the first word is the value: "a b" c gives a b.
    if (words) return std::make_pair(key, words->empty() ? std::string() : (*words)[0]);
    // Reached when a quote is left open: 'it's' does not split into words, so just the outer pair
    // is removed, giving it's.
    if (raw.size() >= 2 && raw.back() == raw.front()) return std::make_pair(key, raw.substr(1, raw.size() - 2));
  }
  return std::make_pair(key, raw);
}

std::vector<std::string> collect_deploy_secrets(const DeploySecretSources& sources) {
  std::vector<std::string> found;
  if (sources.set_auth_secret && !sources.set_auth_secret->empty())
    found.push_back(str::trim(*sources.set_auth_secret));
  for (const auto* v : {&sources.ssh_password, &sources.ssh_private_key}) {
    if (!*v) continue;
    std::string t = str::trim(**v);
    // Shorter values would mask ordinary text: a password of 22 would blot out every 22 in the
    // log.
    if (t.size() >= 4) found.push_back(t);
  }
  static const std::regex pw_re(R"(://[^:@/\s]+:([^@/\s]+)@)");
  if (sources.env_vars.is_object()) {
    for (const auto& [name, value] : sources.env_vars.items()) {
      std::string t = str::trim(text_of(value));
      if (t.size() < 4) continue;
      found.push_back(t);
      if (t.find("://") == std::string::npos || t.find('@') == std::string::npos) continue;
      std::smatch m;
      if (std::regex_search(t, m, pw_re)) {
        // A program may print the password without its URL, so the decoded password joins the list
        // beside the full value.
        found.push_back(percent_decode(m[1].str()));
      } else if (auto pw = url_password(t)) {
        found.push_back(*pw);
      }
    }
  }
  std::vector<std::string> out;
  for (auto& s : found) {
    if (s.empty() || std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(s);
  }
  // A short secret may be part of a longer one: if pass were replaced before pass1234, the log
  // would still show 1234. Values of equal length keep the order they were found in.
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string replace_known_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty() || text.find(s) == std::string::npos) continue;
    text = str::replace_all(std::move(text), s, redact::kMark);
  }
  return text;
}

std::string redact_deploy_log_line(const std::string& line, const std::vector<std::string>& secrets) {
  // The known values first, whole: a pattern rule masks only up to a blank, and what it leaves of a
  // value with blanks would no longer match the value.
  std::string s = replace_known_secrets(line, secrets);
  s = redact::mask_sensitive_str(s);
  return redact::redact_database_uri(s);
}

std::string redact_deploy_output(const std::string& text, const std::vector<std::string>& secrets) {
  if (text.empty()) return text;
  if (text.find('\n') == std::string::npos) return redact_deploy_log_line(text, secrets);
  std::vector<std::string> out;
  for (const auto& line : split_lines(text)) out.push_back(redact_deploy_log_line(line, secrets));
  // Line breaks come back as \n and a final one is dropped, so "a\r\nb\n" gives "a\nb". Text
  // without any \n returned earlier, unsplit.
  return str::join(out, "\n");
}

void harden_file_permissions(const fs::path& path, unsigned mode) {
  std::error_code ec;
  // A path that is missing or cannot be examined is skipped without a log entry. A failed chmod is
  // logged but does not stop the caller.
  if (!fs::exists(path, ec)) return;
  if (::chmod(path.c_str(), mode) != 0) logger()->debug("Could not chmod {}: {}", path.string(), std::strerror(errno));
}

void harden_directory_permissions(const fs::path& path, unsigned mode) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  if (::chmod(path.c_str(), mode) != 0)
    logger()->debug("Could not chmod directory {}: {}", path.string(), std::strerror(errno));
}

void audit_tessaryn_secret_storage(const SavedConnections& connections) {
  const fs::path& data = connections.deploy_data();
  fs::path profiles = connections.profiles_dir();
  for (const auto& dir : {data, profiles}) {
    // Throws when the directory cannot be made and does nothing when it exists. The umask shapes
    // the mode of a new directory, so 0700 is set right after, before the files inside are
    // handled.
    fs::create_directories(dir);
    harden_directory_permissions(dir, 0700);
  }
  harden_file_permissions(profiles / "tessaryn-secrets.key", 0600);
  harden_file_permissions(connections.file(), 0600);
  harden_file_permissions(data / "mcp_projects.json", 0600);
}

}  // namespace zom::remote
