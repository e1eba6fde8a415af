/*
 * Turns one request for a SELECT on a remote SQLite file into a single SSH command and its outcome
 * into JSON. `query` settles the account, and the builder then checks path and SQL and packs them
 * for the embedded Python program. `reader_invocation` decides whether `runuser` and sudo go in
 * front. The program answers with one JSON object on stdout, or with exit code 1 and a line on
 * stderr, and `query` maps these to an answer or an error body. Checks come before the session
 * opens, so refused input costs no connection.
 */
#include "services/server_edition/sqlite_reader.h"

#include <lockwyn/lockwyn.h>

#include <algorithm>
#include <stdexcept>

#include "base/encoding.h"
#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "http/error_bodies.h"
#include "services/remote/connections.h"

namespace zom::server_edition {

namespace ja = json_access;

namespace {

// The program the target's python3 runs. Its inputs come from the environment only.
constexpr const char* kReaderProgram = R"PY(import base64, json, os, sqlite3, sys, time, urllib.parse
path = base64.b64decode(os.environ["PATH_B64"]).decode("utf-8")
sql = base64.b64decode(os.environ["SQL_B64"]).decode("utf-8")
limit = int(os.environ["ROW_LIMIT"])
deadline = time.monotonic() + float(os.environ["TIMEOUT_SECONDS"])
FUNCTION = getattr(sqlite3, "SQLITE_FUNCTION", 31)
def value(v):
    if v is None or isinstance(v, (bool, int, str)):
        return v
    if isinstance(v, float):
        return v if v == v and abs(v) != float("inf") else str(v)
    if isinstance(v, (bytes, bytearray, memoryview)):
        return "base64:" + base64.b64encode(bytes(v)).decode("ascii")
    return str(v)
def authorize(action, a1, a2, db, trigger):
    if action == FUNCTION and (a2 or "").lower() in ("load_extension", "fts3_tokenizer"):
        return sqlite3.SQLITE_DENY
    return sqlite3.SQLITE_OK
con = None
try:
    uri = "file:" + urllib.parse.quote(path, safe="/") + "?mode=ro&immutable=1"
    con = sqlite3.connect(uri, uri=True, timeout=1.0)
    if hasattr(con, "enable_load_extension"):
        con.enable_load_extension(False)
    con.execute("PRAGMA query_only=ON")
    con.set_authorizer(authorize)
    con.set_progress_handler(lambda: 1 if time.monotonic() > deadline else 0, 10000)
    cur = con.execute(sql)
    columns = [d[0] for d in (cur.description or [])]
    rows = []
    while len(rows) < limit:
        row = cur.fetchone()
        if row is None:
            break
        rows.append([value(v) for v in row])
    print(json.dumps({"status": "ok", "database_path": path, "columns": columns, "rows": rows,
                      "row_count": len(rows), "truncated": len(rows) >= limit}))
except Exception as e:
    sys.stderr.write("sqlite reader: %s\n" % (e,))
    sys.exit(1)
finally:
    if con is not None:
        con.close()
)PY";

// Keeps the end of the output, where a failing program's last message stands. The cut counts bytes
// and may split a UTF-8 character, so callers pass the result through `utf8::repaired`.
std::string cut_tail(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

// Must list the same characters as the `find_last_not_of` call in `validate_select_sql`, which
// decides whether a semicolon is the final one.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// A character scan, not a parser: it tracks quoted text so that semicolons and comment marks
// inside it don't count. Syntax is left to SQLite, so an unclosed literal such as `SELECT 'open`
// is accepted here.
std::string validate_select_sql(const std::string& query) {
  std::string text = str::trim(query);
  if (text.empty()) throw std::invalid_argument("query is required");
  // Counts bytes after trimming, with a final semicolon still included.
  if (text.size() > kMaxSqlChars)
    throw std::invalid_argument("query exceeds the " + std::to_string(kMaxSqlChars) + "-character limit");
  std::vector<size_t> semicolons;
  // Holds the character that opened the current quoted run, or 0 outside one, so a `"` inside
  // '...' doesn't end it.
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == quote) {
        // A doubled quote is an escaped one: in 'it''s; fine' the scan skips the second quote and
        // stays inside, so the semicolon remains text.
        if (i + 1 < text.size() && text[i + 1] == quote) ++i;
        else quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (i + 1 < text.size()) {
      std::string two = text.substr(i, 2);
      if (two == "--" || two == "/*" || two == "*/") throw std::invalid_argument("SQL comments are not allowed");
    }
    if (c == ';') semicolons.push_back(i);
  }
  if (!semicolons.empty()) {
    // Can't be npos, because the semicolon itself is not blank.
    size_t last = text.find_last_not_of(" \t\n\r\f\v");
    // `SELECT 1; SELECT 2` has its semicolon at 8 but its last character at 17, and `SELECT 1;;`
    // has two semicolons; both are refused.
    if (semicolons.size() > 1 || semicolons[0] != last)
      throw std::invalid_argument("only one SQL statement is allowed");
    // Erases from the semicolon to the end, which is that one character. `FROM t ;` then ends in a
    // blank, which the loop removes.
    text.erase(semicolons[0]);
    while (!text.empty() && is_blank(text.back())) text.pop_back();
  }
  // The first word ends at a blank, so `SELECTx` and `SELECT*` both fail the comparison below. A
  // lone ";" has become empty by now and is refused there too.
  size_t end = 0;
  while (end < text.size() && !is_blank(text[end])) ++end;
  std::string first = text.substr(0, end);
  // Works on a copy, so the returned statement keeps its case. The `unsigned char` parameter
  // matters because `toupper` is undefined for negative values.
  std::transform(first.begin(), first.end(), first.begin(), [](unsigned char c) { return std::toupper(c); });
  if (first != "SELECT") throw std::invalid_argument("only SELECT queries are allowed");
  return str::trim(text);
}

std::string validate_database_path(const std::string& database_path) {
  std::string p = str::trim(database_path);
  if (p.empty() || p[0] != '/') throw std::invalid_argument("database_path must be an absolute path");
  bool parent = false;
  // Compares whole segments: `/srv/app/..db` passes, `/srv/app/../x.db` does not.
  for (const auto& segment : str::split(p, '/'))
    if (segment == "..") parent = true;
  if (parent || p.find('\0') != std::string::npos)
    throw std::invalid_argument("database_path cannot contain NUL bytes or parent-directory segments");
  if (!str::ends_with(p, ".db") && !str::ends_with(p, ".sqlite") && !str::ends_with(p, ".sqlite3"))
    throw std::invalid_argument("database_path must point to a SQLite database file");
  return p;
}

remote::Command build_sqlite_reader_command(const std::string& database_path, const std::string& query, int max_rows,
                                            int query_timeout) {
  std::string path = validate_database_path(database_path);
  std::string sql = validate_select_sql(query);
  // Out-of-range numbers are pulled to the nearest bound instead of refused: 0 rows becomes 1,
  // 5000 becomes 2000.
  int rows = std::clamp(max_rows, 1, kMaxReaderRows);
  int seconds = std::clamp(query_timeout, 1, 60);
  using remote::Word;
  // `env` is part of the command itself, so the variables are set after any switch of account and
  // needn't survive sudo or `runuser`.
  return remote::Command{"env",
                         Word::joined({"PATH_B64=", Word(auth::base64_encode(path))}),
                         Word::joined({"SQL_B64=", Word(auth::base64_encode(sql))}),
                         Word::joined({"ROW_LIMIT=", Word(std::to_string(rows))}),
                         Word::joined({"TIMEOUT_SECONDS=", Word(std::to_string(seconds))}),
                         "python3",
                         "-c",
                         Word(std::string(kReaderProgram))};
}

ReaderInvocation reader_invocation(const std::string& ssh_user, const std::string& run_as,
                                   const remote::Command& reader) {
  // `runuser` needs root, hence sudo for other SSH users. `deploy` to `root` gives runuser with
  // sudo, `root` to `www-data` runuser alone, and equal names neither.
  if (ssh_user == run_as) return {reader, false};
  remote::Command c{"runuser", "-u", remote::Word(run_as), "--"};
  for (const auto& w : reader.words()) c.add(w);
  return {c, ssh_user != "root"};
}

json SqliteReader::query(const json& connection, const std::string& database_path, const std::string& query,
                         const ReaderOptions& options) const {
  std::string run_as = options.run_as && !options.run_as->empty() ? str::trim(*options.run_as) : "www-data";
  if (run_as != "www-data" && run_as != "root") throw std::invalid_argument("run_as must be one of: root, www-data");
  // The default timeout of 30 gives the statement 25 seconds; a timeout of 6 or less ends at the
  // lower bound of 1.
  remote::Command reader = build_sqlite_reader_command(database_path, query, options.max_rows, options.timeout - 5);

  remote::SSHCredentials creds = connections_.credentials_of(connection);
  // Trimmed before `reader_invocation` compares the user name, since stray blanks would make the
  // same account look like a different one.
  creds.host = str::trim(creds.host);
  creds.username = str::trim(creds.username);
  if (creds.host.empty() || creds.username.empty())
    throw std::invalid_argument("Connection is missing host or username");

  ReaderInvocation how = reader_invocation(creds.username, run_as, reader);
  remote::ExecOptions exec;
  exec.sudo = how.sudo;
  if (how.sudo) {
    if (options.sudo_password && !options.sudo_password->empty()) {
      exec.sudo_password = options.sudo_password;
    } else {
      // The first of the two keys with a non-null value decides, and the loop stops there even if
      // that value yields no password.
      for (const char* k : {"sudoPassword", "sudo_password"}) {
        auto it = connection.find(k);
        if (it == connection.end() || it->is_null()) continue;
        try {
          exec.sudo_password = connections_.keyring().decrypt_secret(*it);
        } catch (const std::exception&) {
          // A stored string that doesn't decrypt is used as it stands; a value of another type
          // leaves the password unset.
          if (it->is_string()) exec.sudo_password = it->get<std::string>();
        }
        break;
      }
    }
  }

  remote::Session session = executor_.open(creds, {.retries = 0});
  remote::CommandResult r = session.run(how.command, exec);
  if (r.exit_code != 0) {
    // Through sudo the command runs under a terminal, where its error output arrives with the output.
    std::string err = str::trim(r.err);
    if (err.empty()) err = str::trim(cut_tail(r.out, 2000));
    // Repaired first because serialising a JSON string with invalid UTF-8 throws by default, then
    // masked before it reaches the caller.
    return http::status_error_body(
        err.empty() ? "Remote read-only SQLite query failed" : redact::mask_sensitive_str(utf8::repaired(err)),
        {{"exit_code", r.exit_code}, {"run_as", run_as}});
  }
  json answer = json_reader::parse_or_discarded<json>(str::trim(r.out));
  // The exit code is 0 on this path, so the error body carries the tail of stdout to show what
  // came instead of an object.
  if (answer.is_discarded() || !answer.is_object()) {
    return http::status_error_body(
        "Remote reader returned invalid JSON",
        {{"exit_code", r.exit_code}, {"stdout", utf8::repaired(cut_tail(r.out, 2000))}, {"run_as", run_as}});
  }
  // The program already supplied status, columns and rows; these two keys are appended after them,
  // as `ordered_json` keeps insertion order.
  answer["run_as"] = run_as;
  answer["exit_code"] = 0;
  return answer;
}

}  // namespace zom::server_edition
