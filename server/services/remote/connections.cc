/*
 * Keeps the saved SSH connections in one JSON file, with their secrets sealed by a keyring and
 * each record tied to an organisation. Reads for callers pass through sealed_connections, which
 * seals plain secrets still in the file and writes them back. A save runs merged_connections
 * inside one locked update, replacing the tenant's own records and leaving those of others. Both
 * rely on encrypt_record for sealing. decrypt_secrets is the way back, used to complete a request
 * or to build SSH credentials from a record.
 */
#include "services/remote/connections.h"

#include <lockwyn/lockwyn.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "base/encoding.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "platform/state_file.h"

namespace zom::remote {

namespace connections {

namespace ja = json_access;

namespace fs = std::filesystem;

namespace {

// The names secrets are stored under; encrypt_record moves the old spellings to these.
constexpr std::array<const char*, 3> kSecretFields = {"password", "privateKey", "sudoPassword"};
// Adds the old spellings, which may still stand in a file or a request. The API view and
// encrypt_record filter by this list, so a new kind of secret has to be added here too, or it
// would be stored and shown like an ordinary member.
constexpr std::array<const char*, 5> kAllSecretNames = {"password", "privateKey", "sudoPassword", "private_key",
                                                        "sudo_password"};

auto& logger() {
  static auto l = log::get("zom.deploy.connections");
  return l;
}

bool is_blank_text(const json& v) { return v.is_string() && str::trim(v.get<std::string>()).empty(); }

// The text a plain secret value stands for (numbers in decimal notation).
std::string plain_text(const json& v) {
  // Strings come first because dump() would put them in JSON quotes; the number 1234 becomes the
  // text 1234.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return lockwyn::text_form(v);
}

// Whether a stored secret member holds something: a sealed envelope's ciphertext or a plain text.
bool holds_secret(const json& v) {
  if (v.is_null()) return false;
  if (lockwyn::is_secret_envelope(v)) return ja::trimmed_written_text(v, "ciphertext").has_value();
  return !str::trim(plain_text(v)).empty();
}

// The old value moves only when the new name holds nothing, and the old name goes in either case:
// with private_key "A" and privateKey "B" the record keeps B.
void fold_old_name(json& rec, const char* old_name, const char* new_name) {
  if (!rec.contains(old_name)) return;
  if (holds_secret(ja::member(rec, old_name)) && !holds_secret(ja::member(rec, new_name)))
    rec[new_name] = rec[old_name];
  rec.erase(old_name);
}

// Set by merged_connections on a record whose id is already a file key of another organisation. It
// holds the id the tenant knows, while the file key is an internal one.
constexpr const char* kIdMember = "__connection_id";

// The organisation a record belongs to ("" when none).
std::string owner_of(const json& record) {
  auto it = record.find("org_id");
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A record without an organisation is put to the tenant as "", so tenant.sees decides about those
// as well.
bool visible(const json& record, const tenant::Tenant& tenant) {
  return record.is_object() && tenant.sees(owner_of(record));
}

// A record's connection id: the one it names when it is stored under an internal key, else its key.
std::string id_of(const std::string& key, const json& record) {
  auto it = record.find(kIdMember);
  return it != record.end() && it->is_string() ? it->get<std::string>() : key;
}

// The file key of the tenant's connection `id`; none when the tenant has none. A record stored under
// its own id comes before one stored under an internal key.
std::optional<std::string> key_of(const json& data, const std::string& id, const tenant::Tenant& tenant) {
  // Say organisation A stores "db" under that key and B's own "db" lies under conn_... with the id
  // in its internal member. For B the direct hit fails the visibility test and the scan below
  // finds the right record. The id_of test guards the reverse case, a record whose key is not its
  // id.
  if (auto it = data.find(id); it != data.end() && visible(*it, tenant) && id_of(id, *it) == id) return id;
  for (auto it = data.begin(); it != data.end(); ++it)
    if (visible(it.value(), tenant) && id_of(it.key(), it.value()) == id) return it.key();
  return std::nullopt;
}

// Unguessable, so that an id tells nothing about when or by whom the connection was made.
std::string new_connection_id() { return "conn_" + auth::hex_encode(auth::random_bytes(16)); }

// The mode 0700 is set only on a folder made here; an existing one keeps its permissions. A
// failure to create it throws.
void ensure_profiles_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) return;
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
}

}  // namespace

// The SSH port: a whole number from 1 to 65535, also as text (the page's forms keep it as typed).
http::Field port_field() {
  return http::any_field("port")
      .describe("SSH port, 1-65535 (22 when absent)")
      .check([](json& v) -> std::optional<std::string> {
        // Text that is no number leaves -1 and so ends in the range message. Five digits at most
        // keep stoll from overflowing: "70000" is parsed and then fails the range, "022" counts as
        // 22. The value itself is not converted, so a record may hold its port as text, which
        // credentials_of allows for.
        long long n = -1;
        if (v.is_number_integer()) n = v.get<long long>();
        else if (v.is_string()) {
          const std::string& t = v.get_ref<const std::string&>();
          if (!t.empty() && t.size() <= 5 && t.find_first_not_of("0123456789") == std::string::npos) n = std::stoll(t);
        } else return "Input should be a valid integer";
        if (n < 1 || n > 65535) return "Input should be a whole number from 1 to 65535";
        return std::nullopt;
      });
}

http::SchemaPtr connections_body_schema() {
  using http::str_field;
  // Null is accepted because it has a meaning on saving: the stored secret stays. Booleans, lists
  // and objects that are no sealed envelope are refused.
  auto secret = [](const char* name) {
    return http::any_field(name)
        .nullable()
        .describe("Plain text to seal, or a sealed envelope")
        .check([](json& v) -> std::optional<std::string> {
          if (v.is_string() || v.is_number() || lockwyn::is_secret_envelope(v)) return std::nullopt;
          return "Input should be a valid string";
        });
  };
  // Built on the first call and shared by later ones.
  static const http::SchemaPtr schema = http::make_map_schema(
      "ConnectionsBody",
      http::make_schema("ConnectionRecord",
                        {str_field("id"), str_field("name").max_len(kMaxConnectionNameLength), str_field("host"),
                         port_field(), str_field("username"), str_field("provider"), secret("password"),
                         secret("privateKey"), secret("sudoPassword"), str_field("webServer").nullable(),
                         str_field("install_dir").nullable(), str_field("org_id").nullable()}));
  return schema;
}

}  // namespace connections

using namespace connections;

SavedConnections::SavedConnections(fs::path deploy_data, lockwyn::Keyring keyring)
    : deploy_data_(std::move(deploy_data)), keyring_(std::move(keyring)) {}

fs::path SavedConnections::profiles_dir() const { return deploy_data_ / "profiles"; }
fs::path SavedConnections::file() const { return profiles_dir() / "deploy-connections.json"; }

namespace {

// Every read-change-write of the file is one state_file::update, under the file's own lock (shared by
// every writer of that file); a read is one state_file::read under the same lock.
constexpr state_file::WriteOptions kWrite{.secret = true};

// The stored object; anything else reads as none.
json as_connections(json data) { return data.is_object() ? std::move(data) : json::object(); }

json read_connections(const SavedConnections& saved) {
  try {
    // For a read, a folder that cannot be made is only logged and the read is still tried. The
    // writing methods let the same exception through.
    ensure_profiles_dir(saved.profiles_dir());
  } catch (const std::exception& e) {
    logger()->warn("Could not create the profiles folder: {}", redact::safe_error_message(e));
  }
  return as_connections(state_file::read(saved.file(), json::object()));
}

}  // namespace

// Replaces the whole file with what it is given, without sealing and without merging a change made
// since the caller's read. A plain secret written this way is sealed by the next read through
// sealed_connections.
void SavedConnections::save_raw(const json& connections) const {
  ensure_profiles_dir(profiles_dir());
  state_file::write(file(), connections, kWrite);
}

// Lays the incoming members over the existing record. An absent or null secret keeps the stored
// one, a blank one deletes it, an envelope is taken as it is, and other values are sealed. So
// {"host": "b", "password": null} changes the host and leaves the password alone.
json SavedConnections::encrypt_record(const json& incoming, const json& existing) const {
  const lockwyn::Keyring& keyring = keyring_;
  json rec = existing.is_object() ? existing : json::object();
  const json in = incoming.is_object() ? incoming : json::object();
  for (auto it = in.begin(); it != in.end(); ++it) {
    bool secret = false;
    for (auto* name : kAllSecretNames) secret = secret || it.key() == name;
    if (!secret) rec[it.key()] = it.value();
  }
  // The old names must be folded before the incoming secrets are applied. With a stored
  // private_key and an incoming blank privateKey, folding afterwards would bring back the key the
  // user has just deleted.
  fold_old_name(rec, "private_key", "privateKey");
  fold_old_name(rec, "sudo_password", "sudoPassword");
  for (auto* field : kSecretFields) {
    auto it = in.find(field);
    if (it == in.end() || it->is_null()) continue;
    if (is_blank_text(*it)) rec.erase(field);
    else if (lockwyn::is_secret_envelope(*it)) rec[field] = *it;
    else rec[field] = keyring.encrypt_secret(plain_text(*it));
  }
  // This pass catches plain secrets that came from the existing record. Through it, passing the
  // same record twice seals it in place, which seal_records uses.
  for (auto* field : kSecretFields) {
    auto it = rec.find(field);
    if (it == rec.end() || it->is_null() || lockwyn::is_secret_envelope(*it)) continue;
    if (str::trim(plain_text(*it)).empty()) rec.erase(field);
    else *it = keyring.encrypt_secret(plain_text(*it));
  }
  return rec;
}

namespace {

// `data` with every record's plain secrets sealed; answers whether anything changed.
bool seal_records(const SavedConnections& saved, json& data) {
  bool changed = false;
  for (auto it = data.begin(); it != data.end(); ++it) {
    if (!it->is_object()) continue;
    // A record that is already sealed comes back equal, since envelopes are not sealed again.
    // Without that, each read would find a change and rewrite the file.
    json merged = saved.encrypt_record(it.value(), it.value());
    if (merged == it.value()) continue;
    changed = true;
    *it = std::move(merged);
  }
  return changed;
}

// The stored records, sealed: a file that still holds a plain secret is sealed and written back in
// one read-change-write (and read again there, so that a change made meanwhile is kept).
json sealed_connections(const SavedConnections& saved, bool* changed = nullptr) {
  json data = read_connections(saved);
  // The sealing is tried on a copy, so the usual case of a fully sealed file costs one read and no
  // write.
  json probe = data;
  bool needs = seal_records(saved, probe);
  if (changed) *changed = needs;
  if (!needs) return data;
  ensure_profiles_dir(saved.profiles_dir());
  return state_file::update(
      saved.file(),
      [&saved](json& stored) {
        // Under the update's lock the file is read anew, so its shape has to be checked again; the
        // earlier copy is not used here.
        stored = as_connections(std::move(stored));
        seal_records(saved, stored);
      },
      kWrite, json::object());
}

}  // namespace

// Reports whether the first read found something to seal. An error while writing leaves as an
// exception, so true means that the update has been done.
bool SavedConnections::migrate_file() const {
  bool changed = false;
  sealed_connections(*this, &changed);
  return changed;
}

// Drops the secrets, the internal members that start with "__" and any stored has... flags. The
// flags are worked out again from the record, so a client that sends a view back cannot make them
// claim a secret that is not there.
json connections::sanitize_connection_for_api(const json& record) {
  json view = json::object();
  for (auto it = record.begin(); it != record.end(); ++it) {
    const std::string& k = it.key();
    bool secret = false;
    for (auto* name : kAllSecretNames) secret = secret || k == name;
    if (secret || str::starts_with(k, "__") || k == "hasPassword" || k == "hasPrivateKey") continue;
    view[k] = it.value();
  }
  view["hasPassword"] = holds_secret(ja::member(record, "password"));
  view["hasPrivateKey"] =
      holds_secret(ja::member(record, "privateKey")) || holds_secret(ja::member(record, "private_key"));
  return view;
}

json SavedConnections::load_for_api(const tenant::Tenant& tenant) const {
  json out = json::object();
  // Even this listing may write to the file, when it still holds plain secrets.
  json data = sealed_connections(*this);
  for (auto it = data.begin(); it != data.end(); ++it) {
    if (!visible(it.value(), tenant)) continue;
    // Keyed by the connection id, so an internal file key does not reach the client.
    out[id_of(it.key(), it.value())] = sanitize_connection_for_api(it.value());
  }
  return out;
}

namespace {
json merged_connections(const SavedConnections& saved, const json& stored, const json& incoming,
                        const tenant::Tenant& tenant, const json& owner_value, std::optional<std::string>& made_id);
}  // namespace

std::optional<std::string> SavedConnections::save_from_api(const json& incoming, const tenant::Tenant& tenant) const {
  // Asked before the folder or the file is touched, so a refused tenant changes nothing.
  const std::optional<std::string> owner = tenant.owner();  // a tenant without an organisation: 401
  const json owner_value = owner ? json(*owner) : json(nullptr);
  std::optional<std::string> made_id;
  ensure_profiles_dir(profiles_dir());
  // Reading, sealing and merging share one update, so the secrets carried over are those in the
  // file at the moment it is replaced.
  state_file::update(
      file(),
      [&](json& data) {
        json stored = as_connections(std::move(data));
        seal_records(*this, stored);
        data = merged_connections(*this, stored, incoming, tenant, owner_value, made_id);
      },
      kWrite, json::object());
  return made_id;
}

namespace {

// The stored records with the tenant's own replaced by the incoming set (save_from_api);
// `made_id` gets the id made for a record under the empty key.
json merged_connections(const SavedConnections& saved, const json& stored, const json& incoming,
                        const tenant::Tenant& tenant, const json& owner_value, std::optional<std::string>& made_id) {
  // Everything the tenant does not see stays; the tenant's own records are replaced by the incoming set.
  json next = json::object();
  // Starts from the records the tenant cannot see. Its own are left out, so omission means
  // deletion: a tenant with a and b that sends only a loses b, and an empty set removes them all.
  for (auto it = stored.begin(); it != stored.end(); ++it)
    if (it->is_object() && !visible(it.value(), tenant)) next[it.key()] = it.value();
  // Looks in both sets: `stored` also covers the tenant's own old keys, and `next` the ones made
  // during this run.
  auto key_taken = [&](const std::string& key) { return stored.contains(key) || next.contains(key); };
  if (incoming.is_object()) {
    for (auto it = incoming.begin(); it != incoming.end(); ++it) {
      if (!it->is_object()) continue;
      json record = it.value();
      record.erase(kIdMember);  // the server's own member, never the client's
      if (it.key().empty()) {
        // Ids used elsewhere in the same request are avoided too, since that entry would otherwise
        // overwrite this one in `next`. A JSON object has at most one empty key, so one made_id is
        // enough.
        do made_id = new_connection_id();
        while (key_taken(*made_id) || incoming.contains(*made_id));
        record["id"] = *made_id;
        json merged = saved.encrypt_record(record, json::object());
        // Set after the merge, so an org_id sent by the client cannot choose the owner; the same
        // holds for the other branch below.
        merged["org_id"] = owner_value;
        next[*made_id] = std::move(merged);
        continue;
      }
      const std::string& id = it.key();
      json existing = json::object();
      // Looks up the tenant's own record, so that its file key and the secrets the client did not
      // send are kept. An id that exists only for another organisation is not found here and gets
      // its own key below.
      std::optional<std::string> key = key_of(stored, id, tenant);
      if (key) existing = stored[*key];
      else if (!key_taken(id)) key = id;
      else {  // another organisation's record holds the id as its key: this one gets an internal key
        do key = new_connection_id();
        while (key_taken(*key) || incoming.contains(*key));
      }
      json merged = saved.encrypt_record(record, existing);
      merged["org_id"] = owner_value;
      // The member is kept in step with the key, because id_of reads it to give the tenant its id
      // back.
      if (*key == id) merged.erase(kIdMember);
      else merged[kIdMember] = id;
      next[*key] = std::move(merged);
    }
  }
  return next;
}

}  // namespace

// The secrets in the answer are still sealed. An unknown id and one of another organisation both
// give nullopt, so a caller cannot tell them apart.
std::optional<json> SavedConnections::record(const std::string& connection_id, const tenant::Tenant& tenant) const {
  json data = sealed_connections(*this);
  std::optional<std::string> key = key_of(data, connection_id, tenant);
  if (!key) return std::nullopt;
  return data[*key];
}

json SavedConnections::decrypt_secrets(const json& record) const {
  json out = json::object();
  if (!record.is_object()) return out;
  // The new spelling of a name stands before the old one, so an old member is used only when the
  // new one gave no value.
  const std::array<std::pair<const char*, const char*>, 5> fields = {{{"password", "password"},
                                                                      {"privateKey", "privateKey"},
                                                                      {"private_key", "privateKey"},
                                                                      {"sudoPassword", "sudoPassword"},
                                                                      {"sudo_password", "sudoPassword"}}};
  for (const auto& [field, target] : fields) {
    auto it = record.find(field);
    if (it == record.end() || it->is_null() || out.contains(target)) continue;
    try {
      std::string value = keyring_.decrypt_secret(*it);
      // Empty texts are left out, so a caller may take the presence of a member as a usable
      // secret.
      if (!value.empty()) out[target] = value;
    } catch (const std::exception& e) {
      // One secret that cannot be opened is logged and treated as missing; the others are still
      // returned.
      logger()->warn("Saved connection secret {} could not be opened: {}", field, redact::safe_error_message(e));
    }
  }
  return out;
}

void SavedConnections::fill_missing_secrets(json& request, const json& record) const {
  json secrets = decrypt_secrets(record);
  // The request uses the old spellings and the opened secrets the new ones, hence the pairs. A
  // member that is absent, null or only blanks is filled in, so a password of " " is replaced by
  // the saved one, while a typed one stays.
  for (auto [key, field] : {std::pair{"password", "password"}, std::pair{"private_key", "privateKey"},
                            std::pair{"sudo_password", "sudoPassword"}}) {
    auto it = request.find(key);
    bool blank = it == request.end() || it->is_null() || (it->is_string() && str::trim(it->get<std::string>()).empty());
    if (blank && secrets.contains(field)) request[key] = secrets[field];
  }
}

SSHCredentials SavedConnections::credentials_of(const json& record) const {
  SSHCredentials creds;
  if (!record.is_object()) return creds;
  auto text = [&](const json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  creds.host = text(record, "host").value_or("");
  creds.username = text(record, "username").value_or("");
  if (auto it = record.find("port"); it != record.end()) {
    int port = 0;
    // atoi gives 0 for text such as "abc", and the range test then leaves the default port of
    // SSHCredentials in place. "2222" becomes 2222.
    if (it->is_number_integer()) port = it->get<int>();
    else if (it->is_string()) port = std::atoi(it->get<std::string>().c_str());
    if (port > 0 && port < 65536) creds.port = port;
  }
  json secrets = decrypt_secrets(record);
  creds.password = text(secrets, "password");
  creds.private_key = text(secrets, "privateKey");
  return creds;
}

// Host, port and user name come from the request alone; the saved record supplies only a password
// or key that the request leaves out or blank.
SSHCredentials SavedConnections::build_ssh_credentials(const CredentialsRequest& request,
                                                       const tenant::Tenant& tenant) const {
  auto given = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    std::string t = str::trim(*v);
    if (t.empty()) return std::nullopt;
    return t;
  };
  SSHCredentials creds;
  creds.host = request.host;
  creds.port = request.port;
  creds.username = request.username;
  creds.password = given(request.password);
  creds.private_key = given(request.private_key);
  if (request.connection_id && !request.connection_id->empty()) {
    auto saved = record(*request.connection_id, tenant);
    // Raised for an unknown id, another tenant's id and an empty record alike, instead of going on
    // without the saved secrets.
    if (!saved || saved->empty()) throw std::invalid_argument("Connection not found: " + *request.connection_id);
    json secrets = decrypt_secrets(*saved);
    if (!creds.password && secrets.contains("password")) creds.password = secrets["password"].get<std::string>();
    if (!creds.private_key && secrets.contains("privateKey"))
      creds.private_key = secrets["privateKey"].get<std::string>();
  }
  return creds;
}

}  // namespace zom::remote
