#include "services/deploy/code_install.h"

#include <ctime>

#include "base/paths.h"
#include "base/strings.h"
#include "services/archive/folder_archive.h"
#include "services/deploy/migrations.h"

namespace zom::deploy {

namespace fs = std::filesystem;
using deploy_kit::RemoteLayout;

namespace {

// A path named relative to "/" (for tar -C /).
std::string rel(const std::string& path) {
  std::string p = deploy_kit::normalize_remote_path(path);
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  return p;
}

// A name that fits in a file name: every character but [A-Za-z0-9._-] becomes "_".
std::string file_safe(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    out += ok ? c : '_';
  }
  return out;
}

std::string web_name(const RemoteLayout& l) {
  std::string w = deploy_kit::normalize_remote_path(l.web);
  auto slash = w.rfind('/');
  std::string name = slash == std::string::npos ? w : w.substr(slash + 1);
  return name.empty() ? "zom_site" : name;
}

std::string owner(const RemoteLayout& l) { return q(l.user + ":" + l.user); }

// Keeps the old web root in {backup folder}/webroot_<server time>.tgz (root 0600) when it holds
// anything, then empties it.
std::string prepare_web_root(const RemoteLayout& l, bool best_effort) {
  std::string backups = "/var/backups/" + web_name(l);
  std::string web = q(l.web);
  std::string s = "mkdir -p " + web + " " + q(backups) + "; chmod 700 " + q(backups) + "; ";
  s += "if [ -n \"$(ls -A " + web + ")\" ]; then wts=$(date +%F_%H%M%S); ";
  std::string take =
      "wb=$(claim " + q(backups + "/webroot_") + "\"$wts\" .tgz) && ( umask 077; tar -czf \"$wb\" -C " + web + " . )";
  s += best_effort ? "{ " + take + "; } || true; " : take + "; ";
  s += "fi; find " + web + " -mindepth 1 -maxdepth 1 -exec rm -rf -- {} +";
  return s;
}

std::string notice_stopped(const std::string& service) {
  return "NOTICE: " + service +
         " is now stopped and auto_rollback is off. If any step below fails, this deploy will halt WITHOUT "
         "restarting the service or reverting — " +
         service + " will stay down until you manually run `systemctl start " + service + "` or trigger a rollback.";
}

// The full backup, restored: checked first, then {zom_dir} replaced by what the backup holds.
std::string restore_full_backup_command(const RemoteLayout& l, const std::string& backup) {
  std::string check = deploy_kit::check_archive_command(backup, "/", {l.zom_dir, l.data}, true).render();
  return "if ( " + check + " ); then rm -rf " + q(l.zom_dir) + "; tar -xzf " + q(backup) +
         " -C / 2>/dev/null || true; else false; fi";
}

}  // namespace

std::vector<PreserveItem> preserve_list(const std::optional<std::vector<std::string>>& option, bool remote_build) {
  std::vector<std::string> texts;
  if (option) {
    for (const auto& raw : *option) {
      std::string t = str::trim(raw);
      if (!t.empty() && std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
    }
  }
  std::vector<std::string> defaults = {"storage/", "*.db"};
  if (remote_build) {
    defaults.push_back("*.db-wal");
    defaults.push_back("*.db-shm");
  }
  for (const auto& d : defaults) {
    if (std::find(texts.begin(), texts.end(), d) == texts.end()) texts.push_back(d);
  }
  std::vector<PreserveItem> items;
  for (const auto& t : texts) {
    PreserveItem item{PreserveItem::Kind::kFile, t, t};
    if (t.back() == '/') {
      item.kind = PreserveItem::Kind::kFolder;
      item.name = t;
      while (!item.name.empty() && item.name.back() == '/') item.name.pop_back();
      if (item.name.empty()) continue;
    } else if (t.find('*') != std::string::npos) {
      item.kind = PreserveItem::Kind::kPattern;
    }
    items.push_back(item);
  }
  return items;
}

std::string stop_service_command(const std::string& service) {
  return "systemctl stop " + q(service) + " 2>/dev/null || true";
}

std::string backup_folders_command(const std::string& archive, const std::vector<std::string>& folders) {
  std::string s = "set -e; umask 077; set --; ";
  for (const auto& f : folders) {
    s += "if [ -e " + q(f) + " ]; then set -- \"$@\" " + q(rel(f)) + "; fi; ";
  }
  s += "if [ $# -gt 0 ]; then tar -czf " + q(archive) + " -C / \"$@\"; else tar -czf " + q(archive) +
       " -T /dev/null; fi; ";
  s += "chmod 600 " + q(archive) + "; test -s " + q(archive);
  return s;
}

std::string snapshot_folder_command(const RemoteLayout& l) {
  std::string dir = q(l.root + "/.tessaryn-rollbacks");
  return "mkdir -p " + dir + " && chown root:root " + dir + " && chmod 700 " + dir;
}

std::string prune_snapshots_command(const RemoteLayout& l) {
  return "ls -1t " + q(l.root + "/.tessaryn-rollbacks/") +
         "tessaryn-code-*.tar.gz 2>/dev/null | tail -n +6 | xargs -r -d '\\n' rm -f 2>/dev/null || true";
}

std::string make_preserve_folder_command() { return "mktemp -d /var/backups/zom_preserve.XXXXXXXXXX"; }

std::string preserve_command(const std::vector<PreserveItem>& items, const RemoteLayout& l, const std::string& preserve,
                             const std::string& ts) {
  std::vector<std::string> parts;
  int pattern = 0;
  for (const auto& item : items) {
    std::string src = q(l.zom_dir + "/" + item.name);
    std::string dst = q(preserve + "/" + item.name);
    switch (item.kind) {
      case PreserveItem::Kind::kFolder:
        parts.push_back("if [ -d " + src + " ]; then { b=$(claim " +
                        q("/var/backups/zom_" + file_safe(item.name) + "_" + ts) + " .tgz) && ( umask 077; tar -czf " +
                        "\"$b\" -C " + q(l.zom_dir) + " " + q(item.name) + " ); } || true; mkdir -p \"$(dirname " +
                        dst + ")\"; mv " + src + " " + dst + " || true; fi");
        break;
      case PreserveItem::Kind::kPattern: {
        std::string dir = q(preserve + "/pattern_" + std::to_string(pattern++));
        parts.push_back("mkdir -p " + dir + "; for f in " + q(l.zom_dir + "/") + quote_pattern(item.name) +
                        "; do if [ -f \"$f\" ]; then cp -p \"$f\" " + dir + "/ || true; fi; done");
        break;
      }
      case PreserveItem::Kind::kFile:
        parts.push_back("if [ -f " + src + " ]; then mkdir -p \"$(dirname " + dst + ")\"; cp -p " + src + " " + dst +
                        " || true; fi");
        break;
    }
  }
  return claim_function() + "set -e; " + str::join(parts, "; ");
}

std::string extract_backend_command(const RemoteLayout& l, const std::string& archive) {
  std::string zom = q(l.zom_dir);
  std::string server = q(l.root + "/server");
  std::string nested = q(l.root + "/server/server/zom");
  return "set -e; rm -rf " + zom + "; tar -xzf " + q(archive) + " --no-same-owner -C " + server + "; if [ ! -d " + zom +
         " ]; then if [ -d " + nested + " ]; then mv " + nested + " " + zom + "; rm -rf " +
         q(l.root + "/server/server") + "; else found=$(find " + server +
         " -mindepth 1 -maxdepth 3 -type d -name zom -print -quit); if [ -n \"$found\" ]; then mv \"$found\" " + zom +
         "; fi; fi; fi; [ -d " + zom + " ] || { echo 'The archive holds no zom folder.'; exit 1; }";
}

std::string extraction_rollback_command(const RemoteLayout& l, const std::string& full_backup) {
  return restore_full_backup_command(l, full_backup) + "; systemctl restart " + q(l.service) + " || true";
}

std::string clean_slate_command(const RemoteLayout& l) {
  std::string data = q(l.data);
  std::string link = q(l.zom_dir + "/data");
  return "mkdir -p " + data + "; if [ -z \"$(ls -A " + data + " 2>/dev/null)\" ]; then cp -a " +
         q(l.zom_dir + "/data/.") + " " + data + "/ 2>/dev/null || true; fi; rm -rf " + link + "; ln -sfn " + data +
         " " + link + "; chown -h " + owner(l) + " " + link + "; chown -R " + owner(l) + " " + data;
}

std::string legacy_layout_command(const RemoteLayout& l) {
  std::string in_code = q(l.zom_dir + "/" + l.db_filename);
  std::string in_data = q(l.data + "/" + l.db_filename);
  std::string storage = q(l.storage);
  std::string code_storage = q(l.zom_dir + "/storage");
  return "if [ -e " + in_code + " ]; then if [ -e " + in_data + " ]; then rm -f " + in_code + "; else mv " + in_code +
         " " + in_data + "; fi; fi; if [ -e " + in_data + " ]; then ln -sfn " + in_data + " " + in_code +
         "; chown -h " + owner(l) + " " + in_code + "; fi; chown -R " + owner(l) + " " + q(l.data) + "; if [ -d " +
         code_storage + " ]; then mkdir -p " + storage + "; if [ -z \"$(ls -A " + storage +
         " 2>/dev/null)\" ]; then cp -a " + q(l.zom_dir + "/storage/.") + " " + storage +
         "/ 2>/dev/null || true; fi; rm -rf " + code_storage + "; ln -sfn " + storage + " " + code_storage +
         "; chown -h " + owner(l) + " " + code_storage + "; chown -R " + owner(l) + " " + storage + "; fi";
}

namespace {

std::string restore_items(const std::vector<PreserveItem>& items, const RemoteLayout& l, const std::string& preserve,
                          bool remote_build) {
  std::vector<std::string> parts;
  int pattern = 0;
  for (const auto& item : items) {
    std::string kept = q(preserve + "/" + item.name);
    std::string back = q(l.zom_dir + "/" + item.name);
    switch (item.kind) {
      case PreserveItem::Kind::kFolder:
        parts.push_back("if [ -e " + kept + " ] || [ -L " + kept + " ]; then rm -rf " + back +
                        "; mkdir -p \"$(dirname " + back + ")\"; mv " + kept + " " + back + "; fi");
        break;
      case PreserveItem::Kind::kPattern: {
        std::string dir = q(preserve + "/pattern_" + std::to_string(pattern++));
        bool into_data = !remote_build && item.name.find(".db") != std::string::npos;
        std::string install = remote_build ? "cp -p \"$f\" " + q(l.zom_dir) + "/"
                                           : "install -m 640 \"$f\" " + q(into_data ? l.data : l.zom_dir) + "/";
        parts.push_back("if [ -d " + dir + " ]; then for f in " + dir + "/*; do [ -f \"$f\" ] || continue; " + install +
                        "; done; rm -rf " + dir + "; fi");
        break;
      }
      case PreserveItem::Kind::kFile:
        parts.push_back("if [ -e " + kept + " ]; then mkdir -p \"$(dirname " + back + ")\"; " +
                        (remote_build ? "cp -p " : "install -m 644 ") + kept + " " + back + "; fi");
        break;
    }
  }
  return "set -e; " + str::join(parts, "; ") + "; rm -rf " + q(preserve);
}

}  // namespace

std::string restore_command(const std::vector<PreserveItem>& items, const RemoteLayout& l,
                            const std::string& preserve) {
  return restore_items(items, l, preserve, false);
}

std::string venv_command(const RemoteLayout& l) { return "cd " + q(l.zom_dir) + " && bash scripts/setup_venv.sh"; }

std::string service_dirs_command(const RemoteLayout& l) {
  std::string root = q(l.root);
  return "mkdir -p " + q(l.logs) + " " + q(l.etc) + "; find " + root + " -path " + q(l.root + "/.tessaryn-rollbacks") +
         " -prune -o -exec chown -h " + owner(l) + " {} +; chown -R " + owner(l) + " " + q(l.logs) + "; chmod 755 " +
         root;
}

std::string frontend_deploy_command(const RemoteLayout& l, const std::string& archive, const std::string& job_dir) {
  std::string unpacked = q(job_dir + "/frontend");
  return claim_function() + "set -e; rm -rf " + unpacked + "; mkdir -m 700 " + unpacked + "; tar -xzf " + q(archive) +
         " --no-same-owner -C " + unpacked + "; test -d " + q(job_dir + "/frontend/dist") +
         " || { echo 'The frontend archive holds no dist folder.'; exit 1; }; " + prepare_web_root(l, false) +
         "; cp -a " + q(job_dir + "/frontend/dist/.") + " " + q(l.web) + "/";
}

std::string remote_frontend_command(const RemoteLayout& l, const std::string& project) {
  std::string dist = q(project + "/dist");
  return claim_function() + "set -e; test -d " + dist + " || { echo \"No dist folder at \"" + dist + "; exit 1; }; " +
         prepare_web_root(l, true) + "; cp -a " + q(project + "/dist/.") + " " + q(l.web) +
         "/; chown -R www-data:www-data " + q(l.web);
}

// ---- The phase ----------------------------------------------------------------------------------

namespace {

std::optional<std::string> fail_step(EngineRun& run, const remote::CommandResult& r, const std::string& prefix,
                                     const std::string& fallback) {
  std::string err = run.log.redact(deploy_kit::command_error_text(r, fallback));
  run.log.step(prefix + err);
  return err;
}

std::string exit_text(const remote::CommandResult& r) { return "(exit " + std::to_string(r.exit_code) + ")."; }

// Claims a new root-only file and answers its path.
std::optional<std::string> claim(EngineRun& run, const std::string& stem, const std::string& ext,
                                 const std::string& label, std::string* error) {
  remote::CommandResult r = run.ssh.run(deploy_kit::claim_file_command(stem, ext), {.sudo = true});
  std::string path = str::trim(r.out);
  if (r.exit_code == 0 && str::starts_with(path, stem) && path.find('\n') == std::string::npos) return path;
  *error = run.log.redact(deploy_kit::command_error_text(r, label + " failed " + exit_text(r)));
  run.log.step(label + " failed: " + *error);
  return std::nullopt;
}

void upload(EngineRun& run, const fs::path& local, const std::string& remote_path) {
  run.ssh.put_file(local.string(), remote_path, {.mode = 0600});
  if (auto err = deploy_kit::run_required(run.ssh, run.log, "Upload handover",
                                          deploy_kit::take_upload_command(remote_path).render())) {
    throw remote::SshError("Could not hand the upload " + remote_path + " over to root: " + *err);
  }
}

// After a failed extraction: the full backup back (with auto_rollback), then the deploy ends.
std::string extraction_failed(EngineRun& run, const std::string& error) {
  run.log.step("Extraction failed: " + error);
  if (run.options.auto_rollback && run.full_backup) {
    run.log.step("Rollback enabled: Reverting to pre-deploy state due to extraction failure...");
    remote::CommandResult r = run.ssh.run(extraction_rollback_command(run.layout, *run.full_backup), {.sudo = true});
    for (const auto& line : last_lines(r.out, 5)) {
      if (line.find("Archive check failed") != std::string::npos) run.log.step(line);
    }
    run.log.step("Rollback complete.");
  }
  return error;
}

std::optional<std::string> swap_backend(EngineRun& run) {
  const RemoteLayout& l = run.layout;
  deploy_kit::StepLog& log = run.log;
  const std::string& archive = *run.backend_upload;

  // The upload is checked before anything of the old code moves.
  remote::CommandResult check = run.ssh.run(
      deploy_kit::check_archive_command(archive, l.root + "/server", {l.root + "/server"}, false), {.sudo = true});
  if (check.exit_code != 0) {
    return extraction_failed(run, log.redact(deploy_kit::command_error_text(
                                      check, "Failed to extract backend archive " + exit_text(check))));
  }

  std::vector<PreserveItem> items = preserve_list(run.options.preserve_paths, false);
  remote::CommandResult made = run.ssh.run(make_preserve_folder_command(), {.sudo = true});
  std::string preserve = str::trim(made.out);
  if (made.exit_code != 0 || !str::starts_with(preserve, "/var/backups/zom_preserve.")) {
    return fail_step(run, made,
                     "Preserve folder setup failed: ", "Failed to create the preserve folder " + exit_text(made));
  }
  std::vector<std::string> texts;
  for (const auto& item : items) texts.push_back(item.text);
  log.step("Backing up and preserving existing files/directories: " + str::join(texts, ", ") + "...");
  run.ssh.run(preserve_command(items, l, preserve, run.ts), {.sudo = true});

  log.step("Extracting ZOM archive on remote host (code only; user data preserved)...");
  remote::CommandResult r = run.ssh.run(extract_backend_command(l, archive), {.sudo = true});
  if (r.exit_code != 0) {
    std::string err = extraction_failed(
        run, log.redact(deploy_kit::command_error_text(r, "Failed to extract backend archive " + exit_text(r))));
    log.step("Preserved files/directories are kept at " + preserve + ".");
    return err;
  }

  apply_core_overlay(run);

  if (run.ssh.run("test -d " + q(l.zom_dir + "/data"), {.sudo = true}).exit_code == 0) {
    log.step("Detected 'data/' directory structure; using Clean Slate persistence.");
    run.ssh.run(clean_slate_command(l), {.sudo = true});
  } else {
    log.step("No 'data/' directory detected; falling back to legacy persistence.");
    run.ssh.run(legacy_layout_command(l), {.sudo = true});
  }

  log.step("Restoring preserved files/directories...");
  remote::CommandResult restored = run.ssh.run(restore_command(items, l, preserve), {.sudo = true});
  if (restored.exit_code != 0) {
    log.step("WARNING: Restoring preserved files/directories failed (" +
             log.redact(deploy_kit::command_error_text(restored, exit_text(restored))) + "); they are kept at " +
             preserve + ".");
  }
  run.ssh.run("chown -R " + owner(l) + " " + q(l.data), {.sudo = true});

  log.step("Installing virtual environment and dependencies...");
  r = run.ssh.run(venv_command(l), {.sudo = true});
  if (r.exit_code != 0)
    return fail_step(run, r, "Virtualenv setup failed: ", "Failed to setup virtualenv " + exit_text(r));

  log.step("Ensuring service directories and permissions...");
  run.ssh.run(service_dirs_command(l), {.sudo = true});
  return std::nullopt;
}

std::optional<std::string> remote_build_backend(EngineRun& run) {
  const RemoteLayout& l = run.layout;
  deploy_kit::StepLog& log = run.log;
  std::string ts = local_stamp();
  log.step("Remote build: deploying backend by copying files directly on the host...");
  log.step("Stopping " + l.service + " before code swap...");
  run.ssh.run(stop_service_command(l.service), {.sudo = true});
  if (!run.options.auto_rollback) log.step(notice_stopped(l.service));
  run.ssh.run(
      sqlite_checkpoint_command({q(l.zom_dir + "/") + "*" + q(".db"), q(l.zom_dir + "/storage/") + "*" + q(".db")}),
      {.sudo = true});

  std::vector<PreserveItem> items = preserve_list(run.options.preserve_paths, true);
  remote::CommandResult made = run.ssh.run(make_preserve_folder_command(), {.sudo = true});
  std::string preserve = str::trim(made.out);
  if (made.exit_code != 0 || !str::starts_with(preserve, "/var/backups/zom_preserve.")) {
    return fail_step(run, made,
                     "Preserve folder setup failed: ", "Failed to create the preserve folder " + exit_text(made));
  }
  std::vector<std::string> parts;
  int pattern = 0;
  for (const auto& item : items) {
    std::string src = q(l.zom_dir + "/" + item.name);
    std::string dst = q(preserve + "/" + item.name);
    if (item.kind == PreserveItem::Kind::kFolder) {
      parts.push_back("if [ -e " + src + " ]; then mkdir -p \"$(dirname " + dst + ")\"; mv " + src + " " + dst +
                      " || true; fi");
    } else if (item.kind == PreserveItem::Kind::kPattern) {
      std::string dir = q(preserve + "/pattern_" + std::to_string(pattern++));
      parts.push_back("mkdir -p " + dir + "; for f in " + q(l.zom_dir + "/") + quote_pattern(item.name) +
                      "; do if [ -f \"$f\" ]; then cp -p \"$f\" " + dir + "/ || true; fi; done");
    } else {
      parts.push_back("if [ -f " + src + " ]; then mkdir -p \"$(dirname " + dst + ")\"; cp -p " + src + " " + dst +
                      " || true; fi");
    }
  }
  run.ssh.run("set -e; " + str::join(parts, "; "), {.sudo = true});

  remote::CommandResult r =
      run.ssh.run("set -e; rm -rf " + q(l.zom_dir) + "; cp -r " + q(run.project + "/server/zom") + " " + q(l.zom_dir),
                  {.sudo = true});
  if (r.exit_code != 0) {
    std::string err =
        fail_step(run, r, "Remote backend deploy failed: ", "Remote backend copy failed " + exit_text(r)).value();
    log.step("Preserved files/directories are kept at " + preserve + ".");
    return err;
  }
  log.step("Remote build: backend files copied successfully.");
  run.ssh.run("chmod o+rx " + q(run.project) + " " + q(run.project + "/server") + " 2>/dev/null || true",
              {.sudo = true});
  log.step("Remote build: fixed directory traversal permissions for service user.");

  log.step("Remote build: creating/updating Python venv and installing requirements...");
  // The project's own venv script when it has one (it knows what the app needs and works offline);
  // else a venv with the requirements from the package index.
  r = run.ssh.run(
      "cd " + q(l.zom_dir) +
          " && if [ -f scripts/setup_venv.sh ]; then bash scripts/setup_venv.sh; else python3 -m venv .venv "
          "&& .venv/bin/pip install --upgrade pip -q && .venv/bin/pip install -r requirements.txt -q; fi",
      {.sudo = true});
  if (r.exit_code != 0) return fail_step(run, r, "Virtualenv setup failed: ", "venv setup failed " + exit_text(r));
  log.step("Remote build: Python venv ready.");

  remote::CommandResult restored = run.ssh.run(restore_items(items, l, preserve, true), {.sudo = true});
  if (restored.exit_code != 0) {
    log.step("WARNING: Restoring preserved files/directories failed (" +
             log.redact(deploy_kit::command_error_text(restored, exit_text(restored))) + "); they are kept at " +
             preserve + ".");
  }
  run.backend_copied = true;
  return std::nullopt;
}

}  // namespace

void apply_core_overlay(EngineRun& run) {
  try {
    fs::path root = run.params.golden_core.value_or(paths::backend_root());
    if (!fs::is_directory(root / "core") || !fs::is_regular_file(root / "ZOM_VERSION.json")) {
      throw std::runtime_error("no framework core with ZOM_VERSION.json at " + root.string());
    }
    LocalTempDir tmp("zom_core_");
    fs::path local = tmp.path() / "zom_core.tar.gz";
    archive::FolderArchiveOptions o;
    o.top_name = "core";
    o.exclude.names = {"__pycache__"};
    o.exclude.suffixes = {".pyc"};
    archive::write_folder_archive(root / "core", local, o);
    std::string remote_path = run.job->file("zom_core_" + std::to_string(std::time(nullptr)) + ".tar.gz");
    upload(run, local, remote_path);
    const RemoteLayout& l = run.layout;
    run.ssh.run("( " +
                    deploy_kit::check_archive_command(remote_path, l.zom_dir, {l.zom_dir + "/core"}, false).render() +
                    " ) && tar -xzf " + q(remote_path) + " --skip-old-files --no-same-owner -C " + q(l.zom_dir) +
                    " && rm -f " + q(remote_path),
                {.sudo = true});
    run.log.step("ZOM core overlay applied (fill-missing only — project code preserved).");
  } catch (const std::exception& e) {
    run.log.step("Warning: ZOM core overlay skipped (" + run.log.redact(e.what()) + "); using project-bundled core.");
  }
}

std::optional<std::string> install_code(EngineRun& run, const LocalArchives& archives) {
  const RemoteLayout& l = run.layout;
  deploy_kit::StepLog& log = run.log;
  const deploy_kit::DeployOptions& o = run.options;

  if (archives.backend) {
    log.step("Uploading ZOM archive to remote host...");
    std::string remote_path = run.job->file("zom_bundle.tar.gz");
    upload(run, *archives.backend, remote_path);
    run.backend_upload = remote_path;
  }
  if (archives.frontend) {
    log.step("Uploading frontend archive to remote host...");
    std::string remote_path = run.job->file("frontend_dist.tar.gz");
    upload(run, *archives.frontend, remote_path);
    run.frontend_upload = remote_path;
  }
  run.ts = local_stamp();

  if (run.backend_upload) {
    log.step("Stopping " + l.service + " before preserving data...");
    run.ssh.run(stop_service_command(l.service), {.sudo = true});
    if (!o.auto_rollback) log.step(notice_stopped(l.service));
    run.ssh.run(sqlite_checkpoint_command({q(l.data + "/") + "*" + q(".db"), q(l.zom_dir + "/") + "*" + q(".db")}),
                {.sudo = true});
  }

  std::string error;
  if (o.auto_rollback) {
    auto path = claim(run, "/var/backups/zom_rollback_backup_" + run.ts, ".tgz", "Auto-rollback backup", &error);
    if (!path) return error;
    log.step("Auto-rollback enabled. Creating full pre-deploy state backup: " + *path + "...");
    if (auto err = deploy_kit::run_required(run.ssh, log, "Auto-rollback backup",
                                            backup_folders_command(*path, {l.zom_dir, l.data}))) {
      return err;
    }
    run.full_backup = *path;
  }

  log.step("Creating project rollback snapshot...");
  if (auto err =
          deploy_kit::run_required(run.ssh, log, "Rollback snapshot directory setup", snapshot_folder_command(l))) {
    return err;
  }
  auto snapshot =
      claim(run, l.root + "/.tessaryn-rollbacks/tessaryn-code-" + utc_stamp(), ".tar.gz", "Rollback snapshot", &error);
  if (!snapshot) return error;
  if (auto err = deploy_kit::run_required(run.ssh, log, "Rollback snapshot",
                                          backup_folders_command(*snapshot, {l.web, l.zom_dir}))) {
    return err;
  }
  run.ssh.run(prune_snapshots_command(l), {.sudo = true});

  if (run.backend_upload) {
    if (auto err = swap_backend(run)) return err;
  }

  if (run.frontend_upload) {
    log.step("Deploying frontend to web root (" + l.web + ")...");
    std::string unpacked = run.job->file("frontend");
    remote::CommandResult check = run.ssh.run(
        deploy_kit::check_archive_command(*run.frontend_upload, unpacked, {unpacked + "/dist"}, false), {.sudo = true});
    if (check.exit_code != 0) {
      return fail_step(run, check, "Frontend deploy failed: ", "Failed to deploy frontend " + exit_text(check));
    }
    std::string command = frontend_deploy_command(l, *run.frontend_upload, run.job->path());
    log.step("Frontend deploy command: " + command);
    remote::CommandResult r = run.ssh.run(command, {.sudo = true});
    if (r.exit_code != 0)
      return fail_step(run, r, "Frontend deploy failed: ", "Failed to deploy frontend " + exit_text(r));
  } else if (run.remote_build && o.deploy_frontend) {
    log.step("Remote build: copying built dist/ to web root (" + l.web + ")...");
    remote::CommandResult r = run.ssh.run(remote_frontend_command(l, run.project), {.sudo = true});
    if (r.exit_code != 0) {
      return fail_step(run, r, "Remote frontend deploy failed: ", "Failed to deploy remote frontend " + exit_text(r));
    }
    log.step("Remote build: frontend deployed to web root successfully.");
  }

  if (run.remote_build && o.deploy_backend && !run.backend_upload) {
    if (auto err = remote_build_backend(run)) return err;
  }
  return std::nullopt;
}

}  // namespace zom::deploy
