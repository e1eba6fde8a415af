#!/usr/bin/env bash
# The one-mechanism checks (scripts/check-<rule>.sh) on a copy of the source tree: the copy as it is
# passes every check; each planted second copy of a mechanism fails its check and names its file; the
# forms that are no second copy (a comment, a test, the mechanism's own home, look-alikes) pass.
set -uo pipefail
source "$(dirname "$0")/planted_cases.sh"
planted_tree server platform shell/desktop

checks=(git-runner json-parse path-within project-files history-file markdown-template local-time clock is-admin json-access command-script test-sleeps child-env)
for c in "${checks[@]}"; do
  out="$("$src/scripts/check-$c.sh" "$work/tree" 2>&1)" || fail "check-$c refuses the unchanged copy: $out"
done

# One line per case: check, expected outcome (refused/passed), the planted file (appended to; with a
# leading "=" the file is replaced), then the C++ text ("\n" between its lines).
while IFS='|' read -r check expect planted line; do
  [ -n "$check" ] || continue
  replace=0
  if [ "${planted#=}" != "$planted" ]; then replace=1; planted="${planted#=}"; fi
  target="$work/tree/$planted"
  mkdir -p "$(dirname "$target")"
  had=0
  if [ -e "$target" ]; then had=1; cp "$target" "$work/saved"; fi
  if [ "$replace" -eq 1 ]; then : > "$target"; fi
  printf '%b\n' "$line" >> "$target"
  out="$("$src/scripts/check-$check.sh" "$work/tree" 2>&1)"
  planted_verdict "$expect" $? "$out" "$planted:" "check-$check, $planted: $line"
  if [ "$had" -eq 1 ]; then cp "$work/saved" "$target"; else rm -f "$target"; fi
done <<'CASES'
test-sleeps|refused|server/features/planted/planted_test.cc|TEST(P, Q) {\n  std::this_thread::sleep_for(500ms);\n  EXPECT_TRUE(done);\n}
test-sleeps|refused|server/features/planted/planted_test.cc|TEST(P, Q) {\n  for (int i = 0; i < 100 && !ready; ++i)\n    std::this_thread::sleep_for(10ms);\n  std::this_thread::sleep_for(500ms);\n  EXPECT_FALSE(started);\n}
test-sleeps|refused|server/features/planted/planted_test.cc|TEST(P, Q) {\n  while (!ready) {\n    poll();\n  }\n  std::this_thread::sleep_for(200ms);\n}
test-sleeps|passed|server/features/planted/planted_test.cc|TEST(P, Q) {\n  for (int i = 0; i < 100 && !ready; ++i)\n    std::this_thread::sleep_for(10ms);\n}
test-sleeps|passed|server/features/planted/planted_test.cc|TEST(P, Q) {\n  while (!ready) {\n    if (late()) {\n      note();\n      std::this_thread::sleep_for(10ms);\n    }\n  }\n}
test-sleeps|passed|server/features/planted/planted_test.cc|TEST(P, Q) {\n  std::this_thread::sleep_for(300ms);  // fixed sleep: a stand-in that answers late on purpose\n}
test-sleeps|passed|server/features/planted/planted.cc|void f() { std::this_thread::sleep_for(500ms); }
git-runner|refused|server/features/planted/planted.cc|  launch.argv = {"git", "--no-pager", "status"};
git-runner|refused|server/features/planted/planted.cc|  process::run_to_completion(process::SpawnSpec{.argv = {"git"}}, 1s);
git-runner|refused|server/features/planted/planted.cc|  std::vector<std::string> argv{"/usr/bin/git", "log"};
git-runner|refused|server/features/planted/planted.cc|  argv.push_back("git");
git-runner|refused|server/features/planted/planted.cc|  FILE* f = popen("git status --porcelain", "r");
git-runner|refused|server/features/planted/planted.cc|  std::system("git fetch origin");
git-runner|refused|server/features/planted/planted.cc|  execlp("git", "git", "status", nullptr);
git-runner|refused|server/features/planted/planted.cc|  launch.argv = {"/usr/bin/env", "git", "status"};
git-runner|refused|server/features/planted/planted.cc|  launch.argv = {"/bin/sh", "-c", "git status --porcelain"};
git-runner|refused|server/features/planted/planted.cc|  launch.argv = {"bash", "-c", "cd /srv/app && git pull"};
git-runner|passed|server/features/planted/planted.cc|  launch.argv = {"git-credential-helper", "get"};
git-runner|passed|server/features/planted/planted.cc|  remote::Command{"git", "init", "--bare"};
git-runner|passed|server/features/planted/planted.cc|  Command c{"git", "-c", "protocol.ext.allow=never"};
git-runner|passed|server/features/planted/planted.cc|  run_git(root, {"-c", "user.name=Tessaryn", "commit"});
git-runner|passed|server/features/planted/planted.cc|  Command{"bash", "-c", "git init --bare"};
git-runner|passed|server/features/planted/planted.cc|  // launch.argv = {"git", "status"};
git-runner|passed|server/features/planted/planted.cc|  for (const char* p : {"ext", "file", "git", "ssh"}) use(p);
git-runner|passed|server/features/planted/planted.cc|  throw std::runtime_error("git fetch failed");
git-runner|passed|server/features/planted/planted_test.cc|  launch.argv = {"git", "init"};
json-parse|refused|server/services/planted/planted.cc|  json v = json::parse(text);
json-parse|refused|server/features/planted/planted.cc|  if (nlohmann::ordered_json::accept(body)) return;
json-parse|passed|server/base/json_reader.cc|// planted: the reader's own home
json-parse|passed|server/services/planted/planted_test.cc|  json v = json::parse(text);
json-parse|passed|server/services/planted/planted.cc|  json v = json_reader::parse<json>(text);
path-within|refused|server/features/planted/planted.cc|  if (rel.empty() || *rel.begin() == "..") return false;
path-within|refused|server/features/planted/planted.cc|  bool inside = !rel.empty() && *rel.begin() != "..";
path-within|refused|shell/desktop/core/planted.cc|  if (".." == *rel.begin()) continue;
path-within|refused|server/services/planted/planted.cc|  return p.string().starts_with(root.string());
path-within|refused|server/services/planted/planted.cc|  return p.string().rfind(base.string(), 0) == 0;
path-within|refused|server/db/planted.cc|  return p.native().compare(0, r.size(), r.native()) == 0;
path-within|refused|server/http/planted.cc|  auto [a, b] = std::mismatch(root.begin(), root.end(), p.begin());
path-within|refused|platform/planted.cc|bool is_under(const fs::path& folder, const fs::path& path) {
path-within|refused|server/services/roots/allowed_roots.cc|bool is_within(const fs::path& inner, const fs::path& outer) { return true; }
path-within|passed|server/features/planted/planted.cc|  // if (*rel.begin() == "..") return false;
path-within|passed|server/features/planted/planted_test.cc|  EXPECT_NE(*rel.begin(), "..");
path-within|passed|platform/app_paths.cc|// planted: the rule's own home
path-within|passed|server/features/planted/planted.cc|  if (name.rfind("call-", 0) == 0) continue;
path-within|passed|server/features/planted/planted.cc|  if (app_paths::lies_within(p, root)) return true;
path-within|passed|server/features/planted/planted.cc|  if (str::starts_with(it->path().filename().string(), "user_")) continue;
project-files|refused|server/features/project_tools/project_folder.cc|  tmp += ".tmp-write";
project-files|refused|server/services/planted/planted.cc|  fs::path tmp = file.string() + ".tmp";
project-files|refused|server/services/planted/planted.cc|  std::ofstream out(dir / "launcher.tmp");
project-files|passed|server/services/planted/planted_test.cc|  fs::path tmp = file.string() + ".tmp";
project-files|passed|server/tools/planted.cc|  tmp += ".tmp";
project-files|passed|server/services/planted/planted.cc|  // the old writer used file + ".tmp-write"
project-files|passed|server/services/planted/planted.cc|  user_files::write_user_file(folder, "start.command", text, 0644);
history-file|refused|server/services/planted/planted.cc|#include "platform/state_file.h"\n  json next = json::array({stamped});\n  for (const auto& row : rows) {\n    if (next.size() >= kHistoryMax) break;\n    next.push_back(row);\n  }\n  state_file::write(file_, next, {.secret = true});
history-file|refused|server/features/planted/planted.cc|  state_file::update(file, [&](json& list) {\n    list.insert(list.begin(), record);\n    list.erase(list.begin() + kKeep, list.end());\n  });
history-file|refused|server/services/deploy/history.cc|void keep(const json& record) {\n  state_file::update(file, [&](json& list) {\n    list.insert(list.begin(), record);\n    if (list.size() > kLocalHistoryLimit) list.erase(list.begin() + kLocalHistoryLimit, list.end());\n  });\n}
history-file|refused|server/features/planted/planted.cc|  state_file::update(file, [&](json& all) {\n    json& samples = all[key];\n    samples.push_back(sample);\n    if (samples.size() > kSamplesPerKey)\n      samples.erase(samples.begin(), samples.begin() + (samples.size() - kSamplesPerKey));\n  });
history-file|passed|server/features/planted/planted.cc|  json samples = store_.rows(key);\n  if (samples.size() > static_cast<size_t>(limit))\n    samples.erase(samples.begin(), samples.begin() + (samples.size() - limit));\n  state_file::write(file, samples);
history-file|passed|server/services/planted/planted.cc|  json one = json::array({record});\n  state_file::write(file_, one);
history-file|passed|server/services/planted/planted_test.cc|  json next = json::array({stamped});\n  if (next.size() >= kHistoryMax) return;\n  state_file::write(file_, next);
history-file|passed|server/services/planted/planted.cc|  store_.put_first(snapshot, [&](const json& e) { return same(e); });
markdown-template|refused|server/services/planted/planted.cc|  t += "# " + name + " — Application Bootstrap\\n\\n";\n  t += "## Tech Stack\\n\\n";\n  t += "## Deployment\\n";
markdown-template|refused|server/features/planted/planted.cc|  std::string doc = "# " + title;\n  doc += "\\n## Summary\\n" + summary;\n  out << "### Notes\\n" << notes;
markdown-template|passed|server/services/planted/planted.cc|  content += "\\n\\n## Notes\\n\\n" + notes;\n  content += "\\n\\n## Drift message\\n\\n" + message;
markdown-template|passed|server/services/planted/planted_test.cc|  t += "# A\\n";\n  t += "## B\\n";\n  t += "## C\\n";
markdown-template|passed|server/services/planted/planted.cc|  return tmpl::render(kBootstrapTemplate, json{{"name", name}, {"date", date}});
local-time|refused|server/services/planted/planted.cc|  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
local-time|refused|server/features/planted/planted.cc|  gmtime_r(&now, &tm);
local-time|refused|server/db/planted.cc|  ::localtime_r(&now, &tm);
local-time|refused|server/http/planted.cc|  out << std::put_time(std::gmtime(&t), "%F");
local-time|passed|server/base/local_time.cc|// planted: the time module's own home
local-time|passed|server/services/planted/planted_test.cc|  std::strftime(buf, sizeof buf, "%Y", &tm);
local-time|passed|server/services/planted/planted.cc|  return local_time::format(local_time::now_utc(), "%Y-%m-%d");
local-time|passed|server/services/planted/planted.cc|  std::string when = job.strftime_pattern(); auto t = my_localtime_helper(x);
clock|refused|server/services/planted/planted.cc|  auto now = std::chrono::system_clock::now();
clock|refused|server/features/planted/planted.cc|  const auto deadline = std::chrono::steady_clock::now() + 5s;
clock|refused|server/db/planted.cc|  std::time_t t = std::time(nullptr);
clock|refused|server/http/planted.cc|  ::clock_gettime(CLOCK_MONOTONIC, &ts);
clock|refused|=server/services/archive/zip_writer.cc|// planted: a listed file that no longer reads the machine's clocks
clock|passed|server/base/clock.cc|  return std::chrono::system_clock::now();
clock|passed|server/services/planted/planted_test.cc|  auto now = std::chrono::system_clock::now();
clock|passed|server/services/planted/planted.cc|  const auto now = s.clock.wall(); const auto at = s.clock.monotonic();
clock|passed|server/services/planted/planted.cc|  // not std::chrono::system_clock::now(): the context's clock
clock|passed|server/services/planted/planted.cc|  auto stamp = job.time(nullptr_ok); double t = downtime(0);
is-admin|refused|server/features/planted/planted.cc|  if (user.role == "admin") return true;
is-admin|refused|server/services/planted/planted.cc|  bool boss = u->role != "admin";
is-admin|refused|server/features/planted/planted.cc|  if ("admin" == caller.role) allow();
is-admin|refused|server/features/planted/planted.cc|  return u.has_permission("can_manage_users");
is-admin|refused|server/features/planted/planted.cc|  return s.auth_manager.get().check_permission(u.role, "can_manage_users");
is-admin|refused|server/features/planted/planted.cc|  who.administrator = user->is_admin;
is-admin|refused|shell/desktop/core/planted.cc|  if (caller.is_admin) return;
is-admin|refused|server/services/planted/planted.h|bool is_admin_user(const std::optional<auth::CurrentUser>& u);
is-admin|refused|server/features/planted/planted.cc|bool is_administrator(Services& s, const auth::CurrentUser& user) {
is-admin|passed|server/auth/planted.cc|  u.is_admin = u.role == "admin";
is-admin|passed|server/features/planted/planted.cc|  audience.is_admin = auth::is_administrator(user);
is-admin|passed|server/features/planted/planted.cc|  if (!s.auth.is_administrator(*caller)) throw http::HttpError(403, "Administrators only.");
is-admin|passed|server/features/planted/planted.cc|  // if (user.role == "admin") return true;
is-admin|passed|server/features/planted/planted_test.cc|  EXPECT_EQ(user.role == "admin", true);
is-admin|passed|server/features/planted/planted.cc|  bool is_admin_secret_column(const std::string& table, const std::string& column);
is-admin|passed|server/features/planted/planted.cc|  if (hint == "admin" || hint == "owner") return hint;
is-admin|passed|server/features/planted/planted.cc|  user.is_admin = true;
json-access|refused|server/features/planted/planted.cc|std::string text_of(const json& body, const char* key) {\n  auto it = body.find(key);\n  return it != body.end() && it->is_string() ? it->get<std::string>() : "";\n}
json-access|refused|server/services/planted/planted.cc|bool hint(const json& ctx, const char* key) { return ctx.contains(key) && ctx[key].is_boolean(); }
json-access|refused|server/features/planted/planted.cc|std::string text_at(const json& obj, const std::string& key) { return ja::text(obj, key).value_or(""); }
json-access|refused|server/services/planted/planted.cc|std::string text_or(const nlohmann::ordered_json& item, const char* key, const std::string& fallback) {\n  return item.value(key, fallback);\n}
json-access|refused|=server/features/admin/reports.cc|// the bounds read elsewhere
json-access|refused|server/features/planted/planted.cc|std::string id = row["id"].is_string() ? row["id"].get<std::string>() : row["id"].dump();
json-access|refused|server/services/planted/planted.cc|for (auto it = a.begin(); it != a.end(); ++it) out.push_back(it->is_string() ? it->get<std::string>() : it->dump());
json-access|passed|server/features/planted/planted.cc|std::string t = v.is_string() ? v.get<std::string>() : "";
json-access|passed|server/features/planted/planted.cc|std::optional<long long> int_of(const json& v) {\n  if (v.is_number_integer()) return v.get<long long>();\n  return std::nullopt;\n}
json-access|passed|server/features/planted/planted.cc|std::string label(const json& doc, const std::string& name) {\n  return name + ": " + doc.dump();\n}
json-access|passed|server/services/planted/planted.cc|void seal(json& holder, const char* member) {\n  holder[member] = "";\n}
json-access|passed|server/features/planted/planted_test.cc|std::string text_of(const json& body, const char* key) {\n  return body.value(key, "");\n}
json-access|passed|server/base/planted.cc|std::string text_of(const json& body, const char* key) {\n  return body.value(key, "");\n}
json-access|passed|server/features/planted/planted.cc|  std::string name = ja::text(body, "name").value_or("");
command-script|refused|server/services/planted/planted.cc|  return Command::script("systemctl cat " + Word(unit).render() + " 2>&1");
command-script|refused|server/features/planted/planted.cc|  ssh.run(remote::Command::script(\n      "ls -la " + dest));
command-script|refused|server/services/planted/planted.cc|  return Command::script(text + "echo ===DONE===");
command-script|refused|server/services/planted/planted.cc|  return Command::script(R"SH(cd "$1")SH" + dir);
command-script|refused|=server/services/remote/ssh_executor.cc|// the executor, moved elsewhere
command-script|refused|server/services/remote/ssh_executor.cc|  auto extra = Command::script(line);
command-script|passed|server/services/planted/planted.cc|  return Command::script("df -P / | tail -1");
command-script|passed|server/services/planted/planted.cc|  return Command::script(\n      "cd /etc/caddy && "\n      "ls -1 *.conf");
command-script|passed|server/services/planted/planted.cc|  return Command::script(R"SH(set -e\necho "$1" )\n)SH");
command-script|passed|server/services/planted/planted.cc|  return remote::Command::script(kRepairScript);
command-script|passed|server/services/planted/planted.cc|  // Command::script("cat " + path) built text once
command-script|passed|server/services/planted/planted_test.cc|  EXPECT_EQ(Command::script("a " + b).render(), "a b");
command-script|passed|server/services/planted/planted.cc|  return Command{"systemctl", "cat", Word(unit), "2>&1"};
child-env|refused|server/features/planted/planted.cc|  process::RunResult r = process::run_to_completion(launch, 30s);
child-env|refused|server/services/planted/planted.cc|  auto child = process::spawn_detached(program, &error);
child-env|refused|server/services/git/git.cc|  process::RunResult r = process::run_to_completion(launch, timeout);
child-env|refused|server/features/planted/planted.cc|  return process::run_or_leave_running(program, 200ms).started;
child-env|passed|server/features/planted/planted.cc|  process::RunResult r = s.launcher.run_to_completion(launch, 30s);
child-env|passed|server/services/planted/planted.cc|  auto child = node.launcher().spawn_detached(program, &error);
child-env|passed|server/features/planted/planted_test.cc|  process::RunResult r = process::run_to_completion(launch, 30s);
child-env|passed|server/features/planted/planted.cc|  // process::run_to_completion(launch, 30s) went past the launcher
CASES

# A listed entry found among many (more than a pipe holds) is found, under pipefail too: the list's
# look-up once ended its writer by SIGPIPE and then called the entry stale, now and then.
(
  set -euo pipefail
  source "$src/scripts/checks-common.sh"
  mapfile -t many < <(seq 1 20000)
  out="$(check_stale_listed 1 check-x.sh "1 the first of many
20000 the last of many" "${many[@]}")" || exit 1
  [ -z "$out" ] || exit 1
  ! check_stale_listed 1 check-x.sh "20001 one not among them" "${many[@]}" >/dev/null || exit 1
) || fail "check_stale_listed misjudges an entry among many found ones"

planted_end "mechanism checks"
