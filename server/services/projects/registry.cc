/*
 * Keeps the projects as one JSON array on disk and serves reads, edits and UI syncs, for the whole
 * instance or for one tenant's share. A read compares the file's bytes with the snapshot in memory
 * and parses them only when they differ; the load functions also seal plain secrets they find.
 * Edits run load, change, seal and write under a single hold of the registry mutex, so threads
 * sharing a Registry do not overwrite each other's work. A sync merges the incoming list with the
 * stored one after checking the revision and, for an organisation, ids and folders. The last
 * functions resolve deploy variables, timezone and security settings, where the request's own
 * values go first.
 */
#include "services/projects/registry.h"

#include <lockwyn/lockwyn.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>

#include "base/config.h"
#include "base/digests.h"
#include "base/file_text.h"
#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "http/http_error.h"
#include "platform/app_paths.h"
#include "platform/state_file.h"
#include "services/remote/connections.h"

namespace zom::projects {

namespace ja = json_access;

namespace fs = std::filesystem;

// The last list this context read from or wrote to the file, keyed by the file's exact bytes (their
// size and hash): a registry of a few hundred projects with thumbnails is megabytes of JSON, and
// parsing it is most of the cost of every read. The file stays the only truth: each read still reads
// the bytes and compares them, so a file changed behind the backend's back is parsed afresh.
struct Snapshot {
  size_t size = 0;
  size_t hash = 0;
  // Shared and const: a reader may go on using its list after a later write has put another one in
  // the snapshot.
  std::shared_ptr<const json> list;  // the array as stored
  bool sealed = false;               // seal_projects(list) == list: a load may hand it out as it is
};

struct Registry::State {
  // The registry lock, held from a load to the save that follows it. Each public function that reads
  // or changes the list takes it once; the helpers they share (read_list, load_shared_locked,
  // write_list, save_locked) never take it, so no path takes it twice.
  // Lock order: mu, then snapshot_mu (the snapshot helpers below, each briefly). Nothing takes mu while
  // holding snapshot_mu; under either, only locks of lower layers that never call back here are taken
  // (state_file's per-file lock, lockwyn's key locks, the logger).
  std::mutex mu;
  // Guards snapshot; taken after mu when both are held, never before it.
  std::mutex snapshot_mu;
  Snapshot snapshot;
};

// keyring is copied into keyring_ and then moved into connections_. Members are initialised in the
// order the class declares them, so keyring_ has to stay declared before connections_, or it would
// copy a moved-from object.
Registry::Registry(const fs::path& deploy_data, lockwyn::Keyring keyring, const fs::path& home)
    : file_(deploy_data / "mcp_projects.json"),
      team_file_(deploy_data / "team_working_copies.json"),
      home_(home),
      keyring_(keyring),
      connections_(deploy_data, std::move(keyring)),
      state_(std::make_unique<State>()) {}

Registry::~Registry() = default;

namespace {

auto& logger() { return log::named<"zom.projects">(); }

using Held = std::lock_guard<std::mutex>;

// A plain secret worth sealing: present, not null, not an envelope, not empty text.
bool plain_secret(const json& v) {
  // Leaving envelopes alone makes sealing repeatable: a second pass over these members changes
  // nothing. load_shared_locked depends on that when it compares the sealed list with the stored
  // one to decide whether to write.
  if (v.is_null() || lockwyn::is_secret_envelope(v)) return false;
  return !(v.is_string() && v.get_ref<const std::string&>().empty());
}

// Replaces one member by its envelope. A value that is not text, such as the number 1234, is first
// turned into its text form, because the keyring seals strings.
void seal_member(const lockwyn::Keyring& keyring, json& holder, const char* member) {
  if (!holder.is_object()) return;
  auto it = holder.find(member);
  if (it == holder.end() || !plain_secret(*it)) return;
  *it = keyring.encrypt_secret(it->is_string() ? it->get<std::string>() : lockwyn::text_form(*it));
}

void seal_list_member(const lockwyn::Keyring& keyring, json& record, const char* list, const char* member) {
  auto it = record.find(list);
  if (it == record.end() || !it->is_array()) return;
  for (auto& item : *it) seal_member(keyring, item, member);
}

enum class FileState { kMissing, kUnreadable, kOk };

// The file's bytes; kUnreadable with a reason when it exists but cannot be read.
FileState read_bytes(Registry& r, std::string& out, std::string& why) {
  std::error_code ec;
  auto st = fs::status(r.file(), ec);
  if (ec || st.type() == fs::file_type::not_found) {
    // Only a file that does not exist counts as missing, which callers take for an empty registry.
    // Another error, such as a denied permission, is reported as unreadable, so that it is logged
    // and not mistaken for a fresh start.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      why = ec.message();
      return FileState::kUnreadable;
    }
    return FileState::kMissing;
  }
  std::optional<std::string> bytes = file_text::read(r.file(), why);
  if (!bytes) return FileState::kUnreadable;
  out = std::move(*bytes);
  return FileState::kOk;
}

// std::hash is only promised to give equal results within one run of the program. That is enough
// for the snapshot in memory, but the value must not be written to disk.
size_t hash_of(const std::string& bytes) { return std::hash<std::string_view>{}(bytes); }

// The snapshot of these bytes, when it is the one kept.
std::shared_ptr<const json> kept(Registry& r, const std::string& bytes, size_t hash, bool* sealed) {
  // Hands out the pointer under snapshot_mu, and the caller reads the list after the lock is gone.
  // `sealed` is set only on a hit, so a caller has to give it a starting value.
  std::lock_guard held(r.state().snapshot_mu);
  const Snapshot& s = r.state().snapshot;
  if (!s.list || s.size != bytes.size() || s.hash != hash) return nullptr;
  if (sealed) *sealed = s.sealed;
  return s.list;
}

void keep(Registry& r, size_t size, size_t hash, std::shared_ptr<const json> list, bool sealed) {
  std::lock_guard held(r.state().snapshot_mu);
  r.state().snapshot = Snapshot{size, hash, std::move(list), sealed};
}

// The list read from the file: an array, else empty. `sealed` tells whether it is known to need no
// sealing (it was written sealed, or a load found nothing to seal in it). Shared with the snapshot.
std::shared_ptr<const json> read_shared(Registry& r, bool* sealed = nullptr) {
  if (sealed) *sealed = false;
  std::string bytes, why;
  FileState state = read_bytes(r, bytes, why);
  // A registry that was never written is a normal state: an empty list without a warning, and the
  // snapshot stays as it was.
  if (state == FileState::kMissing) return std::make_shared<const json>(json::array());
  if (state == FileState::kOk) {
    size_t hash = hash_of(bytes);
    if (auto list = kept(r, bytes, hash, sealed)) return list;
    json parsed = json_reader::parse_or_discarded<json>(bytes);
    if (!parsed.is_discarded()) {
      // Valid JSON that is not an array, such as an object, counts as an empty list, so callers
      // can rely on getting an array.
      if (!parsed.is_array()) parsed = json::array();
      auto list = std::make_shared<const json>(std::move(parsed));
      // Kept as not yet sealed, because nothing has looked for plain secrets here. The first load
      // does so and then either rewrites the file or calls mark_sealed.
      keep(r, bytes.size(), hash, list, false);
      return list;
    }
  }
  // Reached when the file could not be read or parsed. The empty list is not put in the snapshot,
  // so write_list will not recognise the bytes and takes the path that keeps the unreadable file
  // aside.
  logger()->warn("Project registry {} could not be read; using an empty list", r.file().string());
  return std::make_shared<const json>(json::array());
}

// Copies the list, so the caller may change it without touching the snapshot that other readers
// share.
json read_list(Registry& r) { return *read_shared(r); }

// Marks the kept snapshot as needing no sealing when it is still `list`.
void mark_sealed(Registry& r, const std::shared_ptr<const json>& list) {
  std::lock_guard held(r.state().snapshot_mu);
  Snapshot& s = r.state().snapshot;
  // Compares pointers, not contents. The empty list made for a missing or unreadable file is not
  // the one in the snapshot, and marking must then leave the snapshot's flag alone.
  if (s.list == list) s.sealed = true;
}

// Writes a sealed list (indent 2, 0600) and keeps it as the snapshot of the new file.
std::shared_ptr<const json> write_list(Registry& r, json sealed) {
  // The caller holds the registry lock and has sealed the list already. The snapshot is marked
  // sealed below without a check, so a plain secret passed in here would be handed out by later
  // loads without being sealed.
  auto list = std::make_shared<const json>(std::move(sealed));
  // The text state_file::write makes of a list, made here so that its bytes key the snapshot.
  std::string text = list->dump(2, ' ', false, json::error_handler_t::replace);
  // A file whose bytes were last read or written here is known to parse: it need not be read again
  // to decide whether to keep it aside before it is replaced.
  std::string before, why;
  bool known = read_bytes(r, before, why) == FileState::kOk && kept(r, before, hash_of(before), nullptr) != nullptr;
  if (known) state_file::write_text(r.file(), text, {.secret = true});
  else state_file::write(r.file(), *list, {.secret = true, .keep_unreadable = true});
  // The snapshot changes only after the write, so a write that throws leaves the one that
  // describes the old file. The next load finds this text's size and hash and skips both parsing
  // and sealing.
  keep(r, text.size(), hash_of(text), list, true);
  return list;
}

std::optional<std::string> non_blank(const json& v) {
  if (!v.is_string()) return std::nullopt;
  // The trimmed text is what is returned, so " Europe/Berlin " is answered as "Europe/Berlin" and
  // a string of spaces as none.
  std::string t = str::trim(v.get<std::string>());
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return non_blank(json(*v));
}

std::optional<std::string> timezone_of_folder(const std::string& folder, const fs::path& home) {
  fs::path file = fs::path(app_paths::expand_user(folder, home)) / "server" / "zom" / "config.yaml";
  // The folder's config is only a fallback source, so a missing file, broken YAML or a blank value
  // all end as "no timezone". The exception's text is masked before it is logged, since it may
  // quote the config.
  try {
    std::optional<std::string> text = file_text::read(file);
    if (!text) return std::nullopt;
    json cfg = config::yaml_to_json(*text);
    if (!cfg.is_object()) return std::nullopt;
    return non_blank(config::at_path(cfg, "platform.timezone"));
  } catch (const std::exception& e) {
    logger()->debug("Skipping {}: {}", file.string(), redact::mask_sensitive_str(e.what()));
    return std::nullopt;
  }
}

bool is_managed(const char* const* begin, const char* const* end, const std::string& key) {
  for (auto k = begin; k != end; ++k)
    if (key == *k) return true;
  return false;
}

// An envelope that the current key cannot open. GET answers it as "", so a "" coming back for it
// means "unchanged", not "cleared".
bool unopenable_envelope(const lockwyn::Keyring& keyring, const json& v) {
  if (!lockwyn::is_secret_envelope(v)) return false;
  try {
    // Only whether this throws matters; the opened secret is dropped at once.
    keyring.decrypt_secret(v);
    return false;
  } catch (const lockwyn::Error&) {
    return true;
  }
}

bool empty_text(const json& v) { return v.is_string() && v.get_ref<const std::string&>().empty(); }

// Keeps the stored envelope of `member` when the incoming value is "" and the stored one does not open.
void keep_unopenable(const lockwyn::Keyring& keyring, json& incoming_holder, const json& stored_holder,
                     const char* member) {
  if (!incoming_holder.is_object() || !stored_holder.is_object()) return;
  auto in = incoming_holder.find(member);
  auto st = stored_holder.find(member);
  if (in == incoming_holder.end() || st == stored_holder.end()) return;
  // For example, a stored token sealed under an older key is shown as "", and the UI sends ""
  // back: the envelope is restored. If the stored envelope opens, "" is a real clearing and stays.
  // Any other incoming text replaces the stored value.
  if (empty_text(*in) && unopenable_envelope(keyring, *st)) *in = *st;
}

// The same for the secret member of each list item, when the item at the same position of the stored
// list agrees with the incoming one on every other member.
void keep_unopenable_in_list(const lockwyn::Keyring& keyring, json& incoming, const json& stored, const char* list,
                             const char* member) {
  auto in = incoming.find(list);
  auto st = stored.find(list);
  if (in == incoming.end() || st == stored.end() || !in->is_array() || !st->is_array()) return;
  // Items have no key of their own, so the position pairs them, and the comparison below confirms
  // the pair. An item that was moved or edited in another member fails it, and its "" then stands
  // as sent.
  for (size_t i = 0; i < in->size() && i < st->size(); ++i) {
    json& a = (*in)[i];
    const json& b = (*st)[i];
    if (!a.is_object() || !b.is_object() || !a.contains(member) || !b.contains(member)) continue;
    json a_rest = a, b_rest = b;
    a_rest.erase(member);
    b_rest.erase(member);
    // Member order is the UI's business: compare as unordered objects.
    if (nlohmann::json(a_rest) != nlohmann::json(b_rest)) continue;
    keep_unopenable(keyring, a, b, member);
  }
}

// Steps 3-5 of the sync merge and the envelope rule, on one incoming record and its stored counterpart.
void merge_record(const lockwyn::Keyring& keyring, json& record, const json& stored) {
  // A key the UI manages is absent because the user removed it, so it is not brought back. Any
  // other key is one the UI may not know of, and it is copied over so that a sync does not erase
  // it.
  for (const auto& [key, value] : stored.items()) {
    if (is_managed(kUiManagedTopLevelKeys.begin(), kUiManagedTopLevelKeys.end(), key)) continue;
    if (!record.contains(key)) record[key] = value;
  }

  auto stored_dc = stored.find("deployConfig");
  if (stored_dc != stored.end() && stored_dc->is_object()) {
    json& dc = record["deployConfig"];
    // An incoming deployConfig that is missing, null or of another type becomes an empty object,
    // so the stored members the UI does not manage have somewhere to go.
    if (!dc.is_object()) dc = json::object();
    for (const auto& [key, value] : stored_dc->items()) {
      if (is_managed(kUiManagedDeployConfigKeys.begin(), kUiManagedDeployConfigKeys.end(), key)) continue;
      if (!dc.contains(key)) dc[key] = value;
    }

    auto stored_env = stored_dc->find("envVars");
    // Variables are merged by name, whatever the key lists say. With A and B stored and only A=2
    // incoming, the result is A=2 and the stored B: leaving a variable out of a sync does not
    // delete it. save_deploy_env is the way to drop one.
    if (stored_env != stored_dc->end() && stored_env->is_object() && !stored_env->empty()) {
      auto env = dc.find("envVars");
      if (env == dc.end() || env->is_null()) {
        dc["envVars"] = *stored_env;
      } else if (env->is_object()) {
        for (const auto& [name, value] : stored_env->items())
          if (!env->contains(name)) (*env)[name] = value;
      }
    }
    // Runs after the copying above and looks only at a token the incoming record itself has. The
    // list variants below do the same for each login and API entry.
    keep_unopenable(keyring, dc, *stored_dc, "teamServerToken");
  }

  keep_unopenable_in_list(keyring, record, stored, "adminLogins", "pass");
  keep_unopenable_in_list(keyring, record, stored, "apis", "key");
}

}  // namespace

// Returns the records as they are in the file, without sealing and without writing. load_projects
// is the variant that may rewrite the file.
json read_projects(Registry& r) {
  Held held(r.state().mu);
  return read_list(r);
}

// This function decides which members of a record count as secret: the deploy variables, the team
// server token, the login passwords and the API keys. A new secret member has to be added here,
// and in merge_record if the UI can send it back as "". Parts of an unexpected type are passed
// over unchanged.
void seal_in_place(const lockwyn::Keyring& keyring, json& projects) {
  if (!projects.is_array()) return;
  for (auto& record : projects) {
    if (!record.is_object()) continue;
    if (auto dc = record.find("deployConfig"); dc != record.end() && dc->is_object()) {
      if (auto env = dc->find("envVars"); env != dc->end() && env->is_object()) *env = keyring.encrypt_env_vars(*env);
      seal_member(keyring, *dc, "teamServerToken");
    }
    seal_list_member(keyring, record, "adminLogins", "pass");
    seal_list_member(keyring, record, "apis", "key");
  }
}

json seal_projects(const lockwyn::Keyring& keyring, const json& projects) {
  json out = projects;
  seal_in_place(keyring, out);
  return out;
}

namespace {

// The sealed list, shared with the snapshot (not copied when nothing needed sealing). The caller
// holds the registry lock.
std::shared_ptr<const json> load_shared_locked(Registry& r) {
  bool known_sealed = false;
  std::shared_ptr<const json> stored = read_shared(r, &known_sealed);
  // The usual case after the first load: the same bytes were already found or written sealed, so
  // the whole list is neither copied nor walked.
  if (known_sealed) return stored;
  json sealed = seal_projects(r.keyring(), *stored);
  // A difference means that the file held a plain secret, so the sealed form replaces it at once
  // and the secret does not stay on disk until the next edit.
  if (sealed != *stored) return write_list(r, std::move(sealed));
  mark_sealed(r, stored);
  return stored;
}

// save_projects without taking the lock: the caller holds it.
void save_locked(Registry& r, const json& projects) { write_list(r, seal_projects(r.keyring(), projects)); }

}  // namespace

json load_projects(Registry& r) {
  Held held(r.state().mu);
  return *load_shared_locked(r);
}

void save_projects(Registry& r, const json& projects) {
  Held held(r.state().mu);
  save_locked(r, projects);
}

// `change` works on a private copy while the registry lock is held. It must not call a function
// here that takes the lock, since std::mutex is not recursive. Returning false drops the copy and
// writes nothing; returning true seals the list again, so `change` may put in plain values.
void update_projects(Registry& r, const std::function<bool(json& projects)>& change) {
  Held held(r.state().mu);
  json projects = *load_shared_locked(r);
  if (!change(projects)) return;
  seal_in_place(r.keyring(), projects);
  write_list(r, std::move(projects));
}

// Answers an empty array when reading, sealing or saving throws, so the callers below then behave
// as if the project were unknown. The lock lives inside the try block and is released before the
// warning is logged.
json load_projects_for_secrets(Registry& r) {
  try {
    Held held(r.state().mu);
    json stored = read_list(r);
    json sealed = r.keyring().encrypt_projects_deploy_secrets(stored);
    if (sealed != stored) save_locked(r, sealed);
    return sealed;
  } catch (const std::exception& e) {
    logger()->warn("Could not load Tessaryn project secrets: {}", redact::mask_sensitive_str(e.what()));
    return json::array();
  }
}

std::optional<json> find_project(const json& projects, const std::string& project_id) {
  // An empty id must not match anything, or a record whose id is empty text could be picked by a
  // request that names no project.
  if (project_id.empty() || !projects.is_array()) return std::nullopt;
  for (const auto& p : projects) {
    if (!p.is_object()) continue;
    auto id = ja::scalar_text(p, "id");
    if (id && *id == project_id) return p;
  }
  return std::nullopt;
}

std::string project_id_of(const json& record) { return str::trim(ja::scalar_text(record, "id").value_or("")); }

std::optional<json> find_project_by_id_or_slug(const json& projects, const std::string& key) {
  if (key.empty() || !projects.is_array()) return std::nullopt;
  // Slugs are compared without regard to case, ids exactly. The first record in list order that
  // matches either way is returned, so an earlier slug match comes before a later id match.
  const std::string wanted = str::lower(key);
  for (const auto& p : projects) {
    if (!p.is_object()) continue;
    if (auto id = ja::scalar_text(p, "id"); id && *id == key) return p;
    if (auto slug = p.find("slug");
        slug != p.end() && slug->is_string() && str::lower(slug->get<std::string>()) == wanted)
      return p;
  }
  return std::nullopt;
}

std::optional<std::string> project_folder(const json& record) {
  if (!record.is_object()) return std::nullopt;
  // The camel-case key is preferred; a blank value under it falls through to the other spelling.
  // The text is returned untrimmed, so resolved_folder trims it for itself.
  for (const char* key : {"projectFolder", "project_folder"}) {
    auto it = record.find(key);
    if (it != record.end() && it->is_string() && !str::trim(it->get<std::string>()).empty())
      return it->get<std::string>();
  }
  return std::nullopt;
}

namespace {
json team_working_copies(Registry& r);
json owned_records(const remote::SavedConnections& connections, const tenant::Tenant& tenant, json all);
}  // namespace

namespace {

// A record's folder resolved ("~" expanded, links resolved); none without one or when it does not resolve.
std::optional<fs::path> resolved_folder(const json& record, const fs::path& home) {
  auto folder = project_folder(record);
  if (!folder) return std::nullopt;
  std::error_code ec;
  // weakly_canonical also accepts a path whose last parts do not exist yet, so a folder that is
  // still to be created can be compared with the others.
  fs::path resolved = fs::weakly_canonical(fs::absolute(app_paths::expand_user(str::trim(*folder), home)), ec);
  if (ec) return std::nullopt;
  return resolved;
}

// One folder lies in the other (by components).
bool overlaps(const fs::path& a, const fs::path& b) {
  // Comparing whole components keeps "/srv/app" and "/srv/app2" apart, which a text prefix test
  // would not, while "/srv/app" and "/srv/app/web" do overlap. The empty component that a trailing
  // slash leaves in a path is skipped in the root.
  auto within = [](const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (const auto& part : root) {
      if (part.empty()) continue;
      if (p == path.end() || *p != part) return false;
      ++p;
    }
    return true;
  };
  return within(a, b) || within(b, a);
}

TenantFolders folders_in(const remote::SavedConnections& connections, const tenant::Tenant& tenant, const json& list,
                         const fs::path& home) {
  TenantFolders out;
  if (!list.is_array()) return out;
  for (const auto& record : list) {
    auto folder = resolved_folder(record, home);
    if (!folder) continue;
    // A record that nobody can be shown to own is put in neither list, so its folder does not
    // count against the tenant. For the whole instance every folder found is its own.
    if (tenant_owns(connections, tenant, record)) out.own.push_back(*folder);
    else if (foreign_to(connections, tenant, record)) out.foreign.push_back(*folder);
  }
  return out;
}

}  // namespace

bool foreign_to(const remote::SavedConnections& connections, const tenant::Tenant& tenant, const json& record) {
  // A record is foreign only when it names an organisation or a server and the tenant still does
  // not own it. One with neither mark belongs to nobody, which is a different thing from belonging
  // to someone else.
  if (tenant.whole_instance() || !record.is_object() || tenant_owns(connections, tenant, record)) return false;
  return !str::trim(ja::text(record, "org_id").value_or("")).empty() ||
         !str::trim(ja::text(record, "serverId").value_or("")).empty();
}

namespace {

json team_working_copies(Registry& r) {
  json list = state_file::read(r.team_working_copies_file(), json::array());
  return list.is_array() ? list : json::array();
}

}  // namespace

void record_team_working_copy(Registry& r, const tenant::Tenant& tenant, const fs::path& folder) {
  if (!tenant.is_organisation()) return;
  state_file::update(
      r.team_working_copies_file(),
      [&](json& list) {
        if (!list.is_array()) list = json::array();
        // The pair of folder and organisation is the key: recording the same copy twice adds
        // nothing, while two organisations may each have an entry for one folder.
        for (const auto& e : list)
          if (ja::text(e, "projectFolder").value_or("") == folder.string() &&
              ja::text(e, "org_id").value_or("") == tenant.org_id())
            return;
        list.push_back({{"projectFolder", folder.string()}, {"org_id", tenant.org_id()}});
      },
      {.secret = true}, json::array());
}

TenantFolders project_folders(Registry& r, const tenant::Tenant& tenant) {
  json records = read_projects(r);
  if (!records.is_array()) records = json::array();
  // Team working copies are not in the registry file, but they carry the same "projectFolder" and
  // "org_id" members, so folders_in can sort them by owner like any other record.
  for (auto& copy : team_working_copies(r)) records.push_back(std::move(copy));
  return folders_in(r.connections(), tenant, records, r.home());
}

json load_projects(Registry& r, const tenant::Tenant& tenant) {
  return owned_records(r.connections(), tenant, load_projects(r));
}

void update_projects(Registry& r, const tenant::Tenant& tenant, const std::function<bool(json& projects)>& change) {
  // Has to come before the lock below, because the overload it calls takes the same mutex.
  if (tenant.whole_instance()) return update_projects(r, change);
  Held held(r.state().mu);
  json all = *load_shared_locked(r);
  // places[k] remembers where mine[k] stood in the full list, so that the tenant's changes can be
  // put back without showing `change` the records of others.
  std::vector<size_t> places;
  json mine = json::array();
  for (size_t i = 0; i < all.size(); ++i) {
    if (!tenant_owns(r.connections(), tenant, all[i])) continue;
    places.push_back(i);
    mine.push_back(all[i]);
  }
  if (!change(mine)) return;
  json next = json::array();
  // With an unchanged count, each record returns to its old place: for [A, x, C] with A and C
  // owned, places is {0, 2} and x stays at 1. If C is removed, the else branch builds [x, A]: the
  // others in their order, then the tenant's records. `change` should therefore keep the order of
  // records when it does not add or remove any.
  if (mine.size() == places.size()) {
    next = std::move(all);
    for (size_t k = 0; k < places.size(); ++k) next[places[k]] = std::move(mine[k]);
  } else {
    std::set<size_t> owned(places.begin(), places.end());
    for (size_t i = 0; i < all.size(); ++i)
      if (!owned.count(i)) next.push_back(std::move(all[i]));
    for (auto& record : mine) next.push_back(std::move(record));
  }
  seal_in_place(r.keyring(), next);
  write_list(r, std::move(next));
}

bool tenant_owns(const remote::SavedConnections& connections, const tenant::Tenant& tenant, const json& record) {
  if (tenant.whole_instance()) return true;
  if (!tenant.is_organisation() || !record.is_object()) return false;
  std::string owner = ja::text(record, "org_id").value_or("");
  // A stated organisation settles the matter, whatever server the record points to. Only a record
  // without one is judged by its server, which counts when the tenant can see that connection.
  // With neither, no organisation owns it.
  if (!owner.empty()) return owner == tenant.org_id();
  std::string server = str::trim(ja::text(record, "serverId").value_or(""));
  return !server.empty() && connections.record(server, tenant).has_value();
}

std::size_t adopt_ownerless_projects(Registry& r, const tenant::Tenant& everyone, const std::string& org_id) {
  std::size_t stamped = 0;
  // Only the whole instance may hand out ownerless records, and an empty organisation id would
  // leave them just as ownerless.
  if (org_id.empty() || !everyone.whole_instance()) return 0;
  update_projects(r, [&](json& projects) {
    if (!projects.is_array()) return false;
    for (auto& record : projects) {
      if (!record.is_object() || !ja::text(record, "org_id").value_or("").empty()) continue;
      std::string owner = org_id;
      std::string server = str::trim(ja::text(record, "serverId").value_or(""));
      // The connection's organisation goes before the given one. If a record's server belongs to
      // "org-b" and the call names "org-a", the record gets "org-b", so project and server stay
      // with the same owner.
      if (!server.empty())
        if (auto connection = r.connections().record(server, everyone))
          if (std::string theirs = ja::text(*connection, "org_id").value_or(""); !theirs.empty()) owner = theirs;
      record["org_id"] = owner;
      ++stamped;
    }
    // When nothing was stamped the file is not rewritten, so running this again costs one load and
    // changes nothing.
    return stamped > 0;
  });
  return stamped;
}

namespace {

// The records of `all` the tenant owns (all of them for the whole instance).
json owned_records(const remote::SavedConnections& connections, const tenant::Tenant& tenant, json all) {
  if (tenant.whole_instance()) return all;
  json out = json::array();
  for (auto& record : all)
    if (tenant_owns(connections, tenant, record)) out.push_back(std::move(record));
  return out;
}

}  // namespace

json read_projects(Registry& r, const tenant::Tenant& tenant) {
  return owned_records(r.connections(), tenant, read_projects(r));
}

std::optional<json> find_project(Registry& r, const tenant::Tenant& tenant, const std::string& project_id) {
  return find_project(read_projects(r, tenant), project_id);
}

std::optional<json> find_project_by_id_or_slug(Registry& r, const tenant::Tenant& tenant, const std::string& key) {
  return find_project_by_id_or_slug(read_projects(r, tenant), key);
}

// Gives the normalised keys the sync matches by: the id trimmed, the slug trimmed and in lower
// case. A blank one stays unset, so two records without a slug do not match each other through "".
ProjectKeys project_keys(const json& record) {
  ProjectKeys keys;
  if (!record.is_object()) return keys;
  std::string id = project_id_of(record);
  if (!id.empty()) keys.id = id;
  if (auto it = record.find("slug"); it != record.end() && it->is_string()) {
    std::string slug = str::lower(str::trim(it->get<std::string>()));
    if (!slug.empty()) keys.slug = slug;
  }
  return keys;
}

// The result has the records and the order of `incoming`, so a stored project that is missing from
// it is thereby deleted. The whole list is checked before the first record is moved, and a
// malformed one throws with nothing merged.
json merge_synced_projects(const lockwyn::Keyring& keyring, const json& stored, json incoming) {
  if (!incoming.is_array()) throw std::invalid_argument("The synced projects must be a list");
  for (const auto& p : incoming)
    if (!p.is_object()) throw std::invalid_argument("Every synced project must be an object");

  // Later records of the file win a shared key.
  std::map<std::string, const json*> by_id, by_slug;
  if (stored.is_array()) {
    for (const auto& p : stored) {
      ProjectKeys k = project_keys(p);
      // The maps point into `stored`, which must stay unchanged until the merge is done. Records
      // that are not objects yield no keys and are skipped that way.
      if (k.id) by_id[*k.id] = &p;
      if (k.slug) by_slug[*k.slug] = &p;
    }
  }

  json merged = json::array();
  for (auto& in : incoming) {
    json record = std::move(in);
    ProjectKeys k = project_keys(record);
    const json* counterpart = nullptr;
    // The id decides before the slug. With 7/"a" and 9/"b" stored, an incoming 7/"b" is merged
    // with 7, so changing a slug does not pick up another project's hidden keys. The slug is tried
    // only when the id finds nothing.
    if (k.id) {
      if (auto it = by_id.find(*k.id); it != by_id.end()) counterpart = it->second;
    }
    if (!counterpart && k.slug) {
      if (auto it = by_slug.find(*k.slug); it != by_slug.end()) counterpart = it->second;
    }
    if (counterpart) merge_record(keyring, record, *counterpart);
    merged.push_back(std::move(record));
  }
  return merged;
}

json project_name_problems(const json& incoming) {
  json problems = json::object();
  if (!incoming.is_array()) return problems;
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    const json& record = incoming[i];
    if (!record.is_object()) continue;
    auto name = record.find("name");
    if (name == record.end() || !name->is_string()) continue;
    const std::string& text = name->get_ref<const std::string&>();
    std::size_t chars = 0;
    // Counts characters, not bytes: in UTF-8 each byte after the first of a character has the form
    // 10xxxxxx and is left out. "é" is the bytes C3 A9; A9 & C0 is 80, so the two bytes count as
    // one.
    for (unsigned char c : text)
      if ((c & 0xC0) != 0x80) ++chars;
    if (chars <= kMaxProjectNameLength) continue;
    // The key is the path of the field, such as "projects.2.name" for the third record. All names
    // that are too long are reported together, not only the first.
    problems["projects." + std::to_string(i) + ".name"] =
        json::array({"Project name must be at most " + std::to_string(kMaxProjectNameLength) + " characters (got " +
                     std::to_string(chars) + ")."});
  }
  return problems;
}

// Fingerprints what the UI manages and nothing else, so a change the backend makes to another key
// does not turn an open page's revision stale. Members are taken in the order of the key lists, so
// their order in the stored record does not matter.
std::string projects_revision(const json& records) {
  json managed = json::array();
  for (const auto& record : records) {
    if (!record.is_object()) {
      managed.push_back(record);
      continue;
    }
    json kept = json::object();
    for (const char* key : kUiManagedTopLevelKeys) {
      auto it = record.find(key);
      if (it == record.end()) continue;
      if (std::string_view(key) != "deployConfig" || !it->is_object()) {
        kept[key] = *it;
        continue;
      }
      json dc = json::object();
      for (const char* name : kUiManagedDeployConfigKeys) {
        // Deploy variables are left out, so saving them through save_deploy_env does not change
        // the revision.
        if (std::string_view(name) == "envVars") continue;
        if (auto member = it->find(name); member != it->end()) dc[name] = *member;
      }
      kept[key] = std::move(dc);
    }
    managed.push_back(std::move(kept));
  }
  return storage::md5_hex(managed.dump());
}

json record_revisions(const json& records) {
  json out = json::object();
  // Each revision is that of a list holding just this record, and so can be compared with
  // projects_revision of the same one-element list. Records without an id are left out, and the
  // first of several with the same id counts.
  for (const auto& record : records)
    if (std::string id = project_id_of(record); !id.empty() && !out.contains(id))
      out[id] = projects_revision(json::array({record}));
  return out;
}

RegistryView load_projects_view(Registry& r, const tenant::Tenant& tenant) {
  // The list and its revision are taken under one hold of the lock, so they belong to the same
  // state and the revision can serve as the base of a later sync.
  Held held(r.state().mu);
  json mine = owned_records(r.connections(), tenant, *load_shared_locked(r));
  std::string revision = projects_revision(mine);
  return {std::move(mine), std::move(revision)};
}

namespace {

// StaleRevision unless `base` is none or the revision of `current`. The caller holds the registry lock.
void require_base(const json& current, const std::optional<std::string>& base) {
  if (!base) return;
  std::string now = projects_revision(current);
  // The exception carries the current list and its revision, so whoever catches it can show or
  // merge the newer state without another read.
  if (now != *base) throw StaleRevision(current, std::move(now));
}

// The sync of the whole instance without taking the lock: the caller holds it.
std::shared_ptr<const json> sync_all_locked(Registry& r, json incoming, const std::optional<std::string>& base) {
  std::shared_ptr<const json> stored = load_shared_locked(r);
  // Checked under the same lock as the write below, so no other thread can change the list between
  // the comparison and the save.
  require_base(*stored, base);
  json merged = merge_synced_projects(r.keyring(), *stored, std::move(incoming));
  seal_in_place(r.keyring(), merged);
  return write_list(r, std::move(merged));
}

// The sync of one organisation's list without taking the lock: the caller holds it.
std::shared_ptr<const json> sync_tenant_locked(Registry& r, const tenant::Tenant& tenant, const std::string& owner,
                                               json incoming, const std::optional<std::string>& base) {
  std::shared_ptr<const json> stored = load_shared_locked(r);
  json mine = json::array(), others = json::array();
  std::set<std::string> other_ids;
  for (const auto& record : *stored) {
    if (tenant_owns(r.connections(), tenant, record)) {
      mine.push_back(record);
      continue;
    }
    others.push_back(record);
    // Every record the tenant does not own reserves its id, ownerless ones too. Folders are
    // treated more mildly: only those of foreign records are refused below.
    if (std::string id = project_id_of(record); !id.empty()) other_ids.insert(id);
  }
  // The base is compared with the tenant's own records only, the same list load_projects_view made
  // the revision from. Another organisation's edit therefore does not make it stale.
  require_base(mine, base);
  const std::vector<fs::path> foreign = folders_in(r.connections(), tenant, others, r.home()).foreign;
  // All conflicts are looked for before the merge, so a refused sync saves none of its records.
  // `at` names the field at fault, for example "projects.0.id" for the first record.
  for (size_t i = 0; i < incoming.size(); ++i) {
    const json& record = incoming[i];
    if (!record.is_object()) continue;  // merge_synced_projects refuses it
    const std::string at = "projects." + std::to_string(i);
    if (std::string id = project_id_of(record); !id.empty() && other_ids.count(id))
      throw SyncConflict(at + ".id", at + ".id: the project id " + id +
                                         " is already taken on this server; give the project a new id.");
    if (auto folder = resolved_folder(record, r.home())) {
      for (const auto& theirs : foreign)
        if (overlaps(*folder, theirs))
          throw SyncConflict(at + ".projectFolder",
                             at + ".projectFolder: the folder " + folder->string() +
                                 " lies in, or holds, another organization's project folder; choose another folder.");
    }
  }
  json merged = merge_synced_projects(r.keyring(), mine, std::move(incoming));
  // Stamped after the merge, so an "org_id" sent by the client or copied from the stored record
  // cannot place the project with another organisation.
  for (auto& record : merged) record["org_id"] = owner;
  seal_in_place(r.keyring(), merged);
  // The other records come first in their old order, then the tenant's in the order of the sync.
  // `merged` is copied and not moved here, because it is also the answer, which shows the tenant
  // only its own projects.
  json next = std::move(others);
  for (const auto& record : merged) next.push_back(record);
  write_list(r, std::move(next));
  return std::make_shared<const json>(std::move(merged));
}

}  // namespace

std::shared_ptr<const json> sync_projects(Registry& r, json incoming) {
  Held held(r.state().mu);
  return sync_all_locked(r, std::move(incoming), std::nullopt);
}

std::shared_ptr<const json> sync_projects(Registry& r, const tenant::Tenant& tenant, json incoming) {
  return sync_projects(r, tenant, std::move(incoming), std::nullopt).projects;
}

Synced sync_projects(Registry& r, const tenant::Tenant& tenant, json incoming,
                     const std::optional<std::string>& base_revision) {
  std::optional<std::string> owner;
  if (!tenant.whole_instance()) {
    owner = tenant.owner().value_or("");  // nobody: 401 before anything is read
    // sync_tenant_locked goes through the list by index before merge_synced_projects checks it, so
    // a value that is not an array has to be refused here. The whole-instance path leaves this to
    // the merge.
    if (!incoming.is_array()) throw std::invalid_argument("The synced projects must be a list");
  }
  Held held(r.state().mu);
  std::shared_ptr<const json> saved = owner ? sync_tenant_locked(r, tenant, *owner, std::move(incoming), base_revision)
                                            : sync_all_locked(r, std::move(incoming), base_revision);
  // Made from the saved list and not from the incoming one, since the merge and sealing may have
  // changed it. The client can use it as the base of its next sync.
  std::string revision = projects_revision(*saved);
  return {std::move(saved), std::move(revision)};
}

std::optional<std::vector<std::string>> save_deploy_env(Registry& r, const tenant::Tenant& tenant,
                                                        const std::string& project_key, const json& env_vars,
                                                        const std::vector<std::string>& preserve_keys) {
  // Stays empty when the tenant has no project with this key, which tells "not found" apart from a
  // project that was saved with no variables.
  std::optional<std::vector<std::string>> keys;
  update_projects(r, tenant, [&](json& projects) {
    json* record = nullptr;
    for (auto& p : projects) {
      if (!p.is_object()) continue;
      // Wraps the record in a list of one to reuse the lookup's matching rules, but keeps a
      // pointer to the original, because the lookup returns a copy.
      if (find_project_by_id_or_slug(json::array({p}), project_key)) {
        record = &p;
        break;
      }
    }
    if (!record) return false;

    json& dc = (*record)["deployConfig"];
    if (!dc.is_object()) dc = json::object();
    // A copy, because the result is built from it and then written over the same member.
    const json stored = dc.contains("envVars") && dc["envVars"].is_object() ? dc["envVars"] : json::object();
    // Starts empty, so a stored variable that is neither preserved nor sent is removed. With A and
    // B stored, A preserved and C sent, the result is A and C. The sent values are applied last
    // and win over a preserved one of the same name.
    json next = json::object();
    for (const auto& name : preserve_keys) {
      std::string key = str::trim(name);
      if (auto it = stored.find(key); it != stored.end()) next[key] = *it;
    }
    if (env_vars.is_object()) {
      for (const auto& [name, value] : env_vars.items()) {
        std::string key = str::trim(name);
        if (!key.empty()) next[key] = value;
      }
    }
    // May still hold plain values; update_projects seals them before the write.
    dc["envVars"] = next;
    keys.emplace();
    for (const auto& [name, value] : next.items()) keys->push_back(name);
    std::sort(keys->begin(), keys->end());
    return true;
  });
  return keys;
}

int store_vek_project_ids(Registry& r, const std::map<std::string, std::string>& ids) {
  if (ids.empty()) return 0;
  int stored = 0;
  update_projects(r, [&](json& projects) {
    for (auto& p : projects) {
      if (!p.is_object()) continue;
      auto id = ids.find(project_id_of(p));
      if (id == ids.end()) continue;
      auto current = p.find("vekProjectId");
      // An id already on the record is kept, even if it differs from the one offered. Absent, null
      // and blank text all count as having none.
      bool has_one = current != p.end() && !current->is_null() &&
                     !(current->is_string() && str::trim(current->get<std::string>()).empty());
      if (has_one) continue;
      p["vekProjectId"] = id->second;
      ++stored;
    }
    return stored > 0;
  });
  return stored;
}

json project_env_vars(const lockwyn::Keyring& keyring, const json& record) {
  try {
    // A failure is thrown and not turned into an empty set, so the caller cannot go on as if the
    // project had no variables. The log gets the masked detail, the client only the general
    // message.
    return keyring.decrypt_project_env_vars(record);
  } catch (const lockwyn::Error& e) {
    logger()->warn("Could not open the deploy variables of project {}: {}", project_id_of(record),
                   redact::mask_sensitive_str(e.what()));
    throw http::HttpError(400, std::string(lockwyn::kDecryptFailedMessage));
  }
}

json overlay_env_vars(json stored, const json& request_env_vars) {
  if (!stored.is_object()) stored = json::object();
  if (request_env_vars.is_object()) {
    for (const auto& [name, value] : request_env_vars.items()) {
      std::string key = str::trim(name);
      if (key.empty()) continue;
      // Values end up as text: null becomes "", 8080 becomes "8080" and true becomes "true". A
      // string is taken as it is, because dump would put quotes around it.
      if (value.is_string()) stored[key] = value.get<std::string>();
      else if (value.is_null()) stored[key] = "";
      else stored[key] = value.dump();
    }
  }
  return stored;
}

json resolve_project_env_vars(Registry& r, const std::optional<std::string>& app_project_id,
                              const json& request_env_vars) {
  json stored = json::object();
  if (app_project_id && !app_project_id->empty()) {
    // An unknown project is not an error: the request's variables are then used alone. Variables
    // that cannot be opened do throw, from project_env_vars.
    if (auto project = find_project(load_projects_for_secrets(r), *app_project_id))
      stored = project_env_vars(r.keyring(), *project);
  }
  return overlay_env_vars(std::move(stored), request_env_vars);
}

std::optional<std::string> project_timezone(const std::optional<json>& record,
                                            const std::optional<std::string>& project_folder, const fs::path& home) {
  if (record) {
    // `record` must hold a JSON object, since value() throws on anything else; find_project
    // returns only objects. A deployConfig stored as null comes back as null, hence the check that
    // follows.
    const json dc = record->value("deployConfig", json::object());
    if (dc.is_object()) {
      // The keys are tried in this order, and a blank or non-text value passes on to the next one.
      // Only when all three give nothing is the folder's config read.
      for (const char* key : {"zomTimezone", "timezone", "platformTimezone"}) {
        if (auto it = dc.find(key); it != dc.end())
          if (auto tz = non_blank(*it)) return tz;
      }
    }
  }
  if (auto folder = non_blank(project_folder)) return timezone_of_folder(*folder, home);
  return std::nullopt;
}

std::optional<std::string> resolve_project_timezone(Registry& r, const std::optional<std::string>& app_project_id,
                                                    const std::optional<std::string>& project_folder,
                                                    const std::optional<std::string>& request_timezone) {
  // A timezone in the request ends the search before the registry is read.
  if (auto tz = non_blank(request_timezone)) return tz;
  std::optional<json> project;
  if (app_project_id && !app_project_id->empty()) project = find_project(load_projects_for_secrets(r), *app_project_id);
  return project_timezone(project, project_folder, r.home());
}

SecurityFields security_fields_from_deploy_config(const json& deploy_config) {
  SecurityFields out;
  const json dc = deploy_config.is_object() ? deploy_config : json::object();
  // The headers are on unless the config holds a real boolean: a missing member or the text
  // "false" leaves them on.
  out.security_headers_enabled = true;
  if (auto it = dc.find("securityHeadersEnabled"); it != dc.end() && it->is_boolean())
    out.security_headers_enabled = it->get<bool>();
  out.csp_extra_script_src = ja::text_list(dc, "cspExtraScriptSrc");
  out.csp_extra_connect_src = ja::text_list(dc, "cspExtraConnectSrc");
  out.csp_extra_frame_src = ja::text_list(dc, "cspExtraFrameSrc");
  out.csp_extra_media_src = ja::text_list(dc, "cspExtraMediaSrc");
  return out;
}

SecurityFields security_over(const SecurityFields& request, const SecurityFields& stored) {
  // Chooses field by field, so a request that sets only one of them keeps the stored values of the
  // rest.
  auto pick = [](const auto& given, const auto& saved) { return given ? given : saved; };
  SecurityFields out;
  out.security_headers_enabled = pick(request.security_headers_enabled, stored.security_headers_enabled);
  out.csp_extra_script_src = pick(request.csp_extra_script_src, stored.csp_extra_script_src);
  out.csp_extra_connect_src = pick(request.csp_extra_connect_src, stored.csp_extra_connect_src);
  out.csp_extra_frame_src = pick(request.csp_extra_frame_src, stored.csp_extra_frame_src);
  out.csp_extra_media_src = pick(request.csp_extra_media_src, stored.csp_extra_media_src);
  return out;
}

SecurityFields resolve_project_security(Registry& r, const std::optional<std::string>& app_project_id,
                                        const SecurityFields& request) {
  // Without a matching project this stays default-constructed, so the result is then made of the
  // request's own fields over those defaults.
  SecurityFields stored;
  if (app_project_id && !app_project_id->empty()) {
    if (auto project = find_project(load_projects_for_secrets(r), *app_project_id))
      stored = security_fields_from_deploy_config(project->value("deployConfig", json::object()));
  }
  return security_over(request, stored);
}

}  // namespace zom::projects
