/*
 * Carries an update from a URL to a running updater script in two separate commands. stage_update
 * checks its inputs, downloads with curl, compares the SHA-256 and writes the record last, so the
 * record is written only for an archive whose digest matched. apply_staged_update reads that
 * record back, confirms that the archive lies in the queue, starts the script detached and then
 * asks the program to exit. Both choose the queue folder by the same rule, with find_app_dir first
 * and the data folder second, so the second command looks where the first one wrote.
 */
#include "core/update_staging.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/app_layout.h"
#include "platform/app_paths.h"
#include "platform/state_file.h"
#include "platform/subprocess.h"

namespace tessaryn::shell {

namespace fs = std::filesystem;
using zom::process::SpawnSpec;

namespace {

// curl bounds the download itself (--max-time 300); this only guards against a curl that hangs on.
constexpr auto kDownloadLimit = std::chrono::seconds(330);
constexpr auto kChecksumLimit = std::chrono::seconds(120);

// The update tools get the shell's environment without the backend's secrets key.
SpawnSpec child_launch(std::vector<std::string> argv) {
  SpawnSpec launch;
  launch.argv = std::move(argv);
  return launch;
}

// The cast matters: passing a negative char to the cctype functions is undefined.
bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The version becomes part of a file name and of the updater's arguments: besides the length and
// the "/", refuse what could climb out of the queue or read as an option or a line of its own.
bool version_is_valid(const std::string& version) {
  // Stays true for an empty text as well, so the early return below also protects the call to
  // front().
  bool blank = true;
  for (char c : version) {
    if (!std::isspace(static_cast<unsigned char>(c))) blank = false;
  }
  if (blank || version.size() > 64 || version.find('/') != std::string::npos) return false;
  if (version.find("..") != std::string::npos || version.front() == '-') return false;
  for (char c : version) {
    const auto b = static_cast<unsigned char>(c);
    // Control characters and DEL are refused; spaces inside the text and bytes from 0x80 up, as in
    // UTF-8, pass.
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

// The record is read by text search, where a quote inside a value would end that value early.
std::string without_quotes(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '"') out += c;
  }
  return out;
}

// The first run of non-white-space characters.
std::string first_word(const std::string& text) {
  std::istringstream in(text);
  std::string word;
  in >> word;
  return word;
}

// Whether `path` lies below `dir`, compared folder name by folder name.
bool below(const fs::path& dir, const fs::path& path) {
  auto p = path.begin();
  for (const auto& part : dir) {
    if (part.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  // Something must be left over, so the folder itself is not below itself: for "/q", "/q/a.tar.gz"
  // passes, while "/q" and "/q2/a.tar.gz" do not.
  return p != path.end();
}

struct Queue {
  std::optional<fs::path> root;  // the source root in the source-tree layout
  // Holds both the downloaded archives and the pending record.
  fs::path dir;
};

// A source root wins even when a data folder is known; a missing data folder is a failure only in
// the bundle layout.
std::optional<Queue> update_queue(const UpdateContext& ctx, std::string* failure) {
  if (auto root = find_app_dir(ctx.program)) return Queue{root, *root / kUpdateQueueName};
  if (!ctx.data_dir) {
    *failure = "Could not resolve app data directory: no home folder";
    return std::nullopt;
  }
  return Queue{std::nullopt, *ctx.data_dir / kUpdateQueueName};
}

CommandReply start_updater(const UpdateContext& ctx, std::vector<std::string> argv) {
  SpawnSpec launch = child_launch(std::move(argv));
  // The script outlives this program, so it is given none of its streams.
  launch.in = launch.out = launch.err = SpawnSpec::Stream::kNull;
  launch.cwd = "/";  // the updater renames the install folder; nothing of ours should sit in it
  std::string error;
  if (!zom::process::spawn_detached(launch, &error))
    return CommandReply::failure("Could not start native updater: " + error);
  // Asked for only once the script has started, so a failed start leaves the program running. The
  // callback has to schedule the exit rather than end the program at once, because the answer is
  // still to be returned.
  if (ctx.request_exit) ctx.request_exit();
  return CommandReply::answer("Tessaryn is restarting to apply the verified update");
}

}  // namespace

UpdateContext default_update_context(std::function<void()> request_exit) {
  UpdateContext ctx;
  ctx.program = current_program();
  ctx.data_dir = zom::app_paths::user_data_dir();
  ctx.pid = ::getpid();
  ctx.request_exit = std::move(request_exit);
  return ctx;
}

// Waits for both tools in the calling thread, so a call can take minutes. The inputs are checked
// before a folder is made or a process started, and each later failure returns before the record
// is written.
CommandReply stage_update(const UpdateContext& ctx, const std::string& url, const std::string& sha256,
                          const std::string& version) {
  // The test is case-sensitive. It also ensures that curl cannot take the address for an option,
  // since it never starts with "-".
  if (url.rfind("https://", 0) != 0) return CommandReply::failure("Update URL must use HTTPS");
  // A SHA-256 digest has 32 bytes, hence 64 hexadecimal digits.
  if (sha256.size() != 64 || !std::all_of(sha256.begin(), sha256.end(), is_hex_digit)) {
    return CommandReply::failure("Update checksum is invalid");
  }
  if (!version_is_valid(version)) return CommandReply::failure("Update version is invalid");

  std::string failure;
  auto queue = update_queue(ctx, &failure);
  if (!queue) return CommandReply::failure(failure);
  std::error_code ec;
  zom::app_paths::create_private_dirs(queue->dir, ec);
  if (ec) return CommandReply::failure("Could not create update queue: " + ec.message());

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return CommandReply::failure("System clock is set before 1970-01-01 00:00 UTC");
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // Version 1.4.0 staged at second 1700000000 becomes "tessaryn-1.4.0-1700000000.tar.gz". Staging
  // it again in a later second uses a new name and leaves the earlier archive untouched.
  const fs::path archive =
      queue->dir / ("tessaryn-" + version + "-" + std::to_string(seconds) + "." + kArchiveExtension);

  // The download: curl writes its own error line to the shell's standard error.
  auto download =
      zom::process::run_to_completion(child_launch({"curl", "--fail", "--silent", "--show-error", "--location",
                                                    "--max-time", "300", "--output", archive.string(), url}),
                                      kDownloadLimit);
  if (!download.started) return CommandReply::failure("Could not start curl: " + download.start_error);
  if (!download.succeeded()) {
    // A failed transfer can leave a partial file. An error from the removal is ignored, as the
    // download failure is what gets reported.
    fs::remove(archive, ec);
    return CommandReply::failure("Update download failed");
  }

  SpawnSpec sum = child_launch({"shasum", "-a", "256", archive.string()});
  // The digest is read from the captured output, so it cannot go to the shell's own streams.
  sum.out = sum.err = SpawnSpec::Stream::kPipe;
  auto checksum = zom::process::run_to_completion(sum, kChecksumLimit);
  if (!checksum.started) return CommandReply::failure("Could not calculate update checksum: " + checksum.start_error);
  if (!checksum.succeeded()) {
    fs::remove(archive, ec);
    return CommandReply::failure("Could not calculate update checksum");
  }
  const std::string expected = lower(sha256);
  // shasum prints the digest first and the file name after it. Both sides are in lower case, so a
  // manifest with capital digits still matches; empty output cannot equal 64 digits.
  if (lower(first_word(checksum.output)) != expected) {
    fs::remove(archive, ec);
    return CommandReply::failure("Update checksum does not match the signed manifest");
  }

  // One line, no spaces, values as they are: the updater and apply_staged_update read it by text search.
  const std::string record = "{\"version\":\"" + without_quotes(version) + "\",\"archive\":\"" + archive.string() +
                             "\",\"sha256\":\"" + expected + "\"}";
  // write_text reports trouble by throwing; it is turned into a failure reply like that of the
  // other steps.
  try {
    zom::state_file::write_text(queue->dir / kPendingUpdateName, record);
  } catch (const std::exception& e) {
    return CommandReply::failure(std::string("Could not record pending update: ") + e.what());
  }
  return CommandReply::answer("Update v" + version + " staged and checksum verified");
}

// Sets either `archive` or `error`, never both, so callers test `archive` alone.
PendingArchive read_pending_archive(const fs::path& queue) {
  PendingArchive out;
  std::ifstream in(queue / kPendingUpdateName, std::ios::binary);
  if (!in) {
    out.error = std::string("No staged update is available: ") + std::strerror(errno);
    return out;
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    out.error = std::string("No staged update is available: ") + std::strerror(errno);
    return out;
  }
  const std::string record = text.str();
  // Must match what stage_update writes byte for byte; even a space after the colon would make the
  // record invalid.
  const std::string key = "\"archive\":\"";
  const auto start = record.find(key);
  // A missing key passes npos on to `end`, so one test below covers both a missing key and an
  // unclosed value.
  const auto end = start == std::string::npos ? start : record.find('"', start + key.size());
  if (end == std::string::npos) {
    out.error = "Pending update record is invalid";
    return out;
  }
  // The key has 11 characters. If it starts at 19 and the closing quote is at 41, the path begins
  // at 30 and is 41 - 19 - 11 = 11 characters long.
  const fs::path recorded = record.substr(start + key.size(), end - start - key.size());

  // Inside the queue as written, and still inside once every link is followed.
  std::error_code ec;
  const fs::path queue_real = fs::canonical(queue, ec);
  // canonical fails for a path that does not exist, so a deleted archive is caught here. If the
  // queue failed first, its error is kept.
  const fs::path archive_real = ec ? fs::path() : fs::canonical(recorded, ec);
  // As written, "/q/../etc/x" normalizes to "/etc/x" and is refused. A relative path is refused
  // too, since it would depend on the current folder.
  if (ec || !recorded.is_absolute() || !below(queue.lexically_normal(), recorded.lexically_normal()) ||
      !below(queue_real, archive_real) || !fs::is_regular_file(archive_real, ec)) {
    out.error = "Staged update archive is missing or outside the update queue";
    return out;
  }
  // The resolved path is handed on, so the updater gets the file that was checked and not a link
  // to it.
  out.archive = archive_real;
  return out;
}

CommandReply apply_staged_update(const UpdateContext& ctx) {
  if (auto root = find_app_dir(ctx.program)) {
    auto pending = read_pending_archive(*root / kUpdateQueueName);
    if (!pending.archive) return CommandReply::failure(pending.error);
    const fs::path script = *root / kSourceTreeUpdater;
    std::error_code ec;
    if (!fs::is_regular_file(script, ec)) return CommandReply::failure("Native updater helper is missing");
    // The script takes these by position: the folder to replace, the archive, then the id of this
    // process.
    return start_updater(ctx,
                         {"bash", script.string(), root->string(), pending.archive->string(), std::to_string(ctx.pid)});
  }

  if (!ctx.data_dir) return CommandReply::failure("Could not resolve app data directory: no home folder");
  auto pending = read_pending_archive(*ctx.data_dir / kUpdateQueueName);
  if (!pending.archive) return CommandReply::failure(pending.error);
  if (ctx.program.empty()) {
    return CommandReply::failure("Could not resolve current executable: /proc/self/exe cannot be read");
  }
  // The installed application is the install folder that holds the shell program.
  const fs::path install = ctx.program.parent_path();
  // "/tessaryn" has the parent "/", which must never be handed over as the folder to replace; a
  // bare "tessaryn" has no parent at all.
  if (install.empty() || install == install.root_path()) {
    return CommandReply::failure("Could not locate the installed Tessaryn.app bundle");
  }
  const fs::path script = resources_dir(ctx.program) / kBundleUpdater;
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) return CommandReply::failure("Native bundle updater helper is missing");
  // Same order as for the source tree, with the data folder added at the end.
  return start_updater(ctx, {"bash", script.string(), install.string(), pending.archive->string(),
                             std::to_string(ctx.pid), ctx.data_dir->string()});
}

void add_update_commands(CommandRouter& router, UpdateContext context) {
  // The handlers hold their own copies of the context, so they do not depend on the caller's
  // object staying alive.
  router.add("stage_update", [context](const nlohmann::ordered_json& args) {
    CommandReply refused;
    // Arguments are read one at a time and the first bad one decides the reply: with `url` and
    // `version` both missing, only `url` is named.
    auto url = text_argument(args, "stage_update", "url", &refused);
    if (!url) return refused;
    auto sha256 = text_argument(args, "stage_update", "sha256", &refused);
    if (!sha256) return refused;
    auto version = text_argument(args, "stage_update", "version", &refused);
    if (!version) return refused;
    return stage_update(context, *url, *sha256, *version);
  });
  router.add("apply_staged_update", [context](const nlohmann::ordered_json&) { return apply_staged_update(context); });
}

}  // namespace tessaryn::shell
