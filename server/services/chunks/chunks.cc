/*
 * Serves the chunk operations of one tenant: list, read, create, change, delete, fork, attach,
 * export and bundle import. A request takes a snapshot of the chunks from the node, or from the
 * factory seed files when the node answers 503, finds its chunk in it by reference or id, and
 * writes changes back to the node or the seed file. Operations that hand out references hold
 * knowledge_locks.chunks from the snapshot to the write, so that two of them cannot take the same
 * number, and those that also backfill resolve the caller's reference first. The last functions
 * move old chunk files into place and send the seed files to the node.
 */
#include "services/chunks/chunks.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/encoding.h"
#include "base/json_access.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/strings.h"
#include "db/tables.h"
#include "http/error_bodies.h"
#include "platform/app_paths.h"
#include "platform/state_file.h"
#include "services/chunks/chunk_refs.h"
#include "services/knowledge/front_matter.h"
#include "services/knowledge/library.h"
#include "services/knowledge/operations.h"
#include "services/projects/registry.h"
#include "services/services.h"
#include "services/storage/image_signature.h"
#include "services/vek/client.h"

namespace zom::knowledge {

namespace ja = json_access;
using errors::Code;

namespace {

namespace client = vek::client;

constexpr const char* kNotFound = "Chunk not found";
constexpr const char* kReadOnly = "Factory chunks are read-only. Fork it first.";

auto& logger() { return log::named<"zom.chunks_api">(); }

std::string now() { return local_time::iso(local_time::now_local()); }

std::string chunk_path(const std::string& id) { return "/v1/chunks/" + auth::percent_encode(id); }

// A seed file as a chunk record.
json read_seed_chunk(const fs::path& path) {
  FrontMatter parsed = parse_front_matter(read_text(path));
  const json& fm = parsed.header;
  // The file name without its extension stands in for a missing id and a missing title.
  std::string stem = path.stem().string();
  return {{"id", kind_or(ja::member(fm, "id"), stem)},
          {"ref", kind_or(ja::member(fm, "ref"), "")},
          {"title", kind_or(ja::member(fm, "title"), stem)},
          {"tags", ja::list(fm, "tags")},
          {"content", parsed.body},
          {"source", kind_or(ja::member(fm, "source"), "factory")},
          {"version", kind_or(ja::member(fm, "version"), 1)},
          {"schema_version", kind_or(ja::member(fm, "schema_version"), kChunkSchemaVersion)},
          {"extends", kind_or(ja::member(fm, "extends"), nullptr)},
          {"forked_from", kind_or(ja::member(fm, "forked_from"), nullptr)},
          {"attachments", ja::list(fm, "attachments")},
          {"exported_to", ja::list(fm, "exported_to")},
          {"created_at", kind_or(ja::member(fm, "created_at"), "")},
          {"updated_at", kind_or(ja::member(fm, "updated_at"), "")}};
}

// Rewrites a seed file's front matter with `changes`, without `slug`, schema_version 1 when missing;
// the body unchanged. A header that would not survive a rewrite leaves the file as it is.
void rewrite_seed_file(const fs::path& path, const json& changes) {
  std::string text = read_text(path);
  if (!safe_to_rewrite(text)) {
    logger()->warn("Chunk seed file {} has a header that would not survive a rewrite; left unchanged",
                   path.filename().string());
    return;
  }
  FrontMatter parsed = parse_front_matter(text);
  json fm = parsed.header.is_object() ? parsed.header : json::object();
  for (const auto& [k, v] : changes.items()) fm[k] = v;
  // Erased after the merge, so `changes` cannot bring a slug back either.
  fm.erase("slug");
  if (!fm.contains("schema_version") || fm["schema_version"].is_null()) fm["schema_version"] = kChunkSchemaVersion;
  state_file::write_text(path, dump_front_matter(fm) + parsed.body, {.keep_mode = true});
}

// The chunks one scope sees, with the seed file each came from while the node is down.
struct Lookup {
  // Parallel to `files`: entry i of both belongs to the same chunk, so whatever adds to one has to
  // add to the other.
  std::vector<json> set;
  // Empty for a record that came from the node; store_changes picks the place to write by this.
  std::vector<std::optional<fs::path>> files;
  // False means that only factory seed chunks are known, so a chunk that is not found may still
  // exist.
  bool from_node = false;

  std::optional<size_t> find(const std::string& ref_or_id) const {
    const json* c = find_chunk(set, ref_or_id);
    if (!c) return std::nullopt;
    // find_chunk points into `set`, so the distance from its start is the index, which also fits
    // `files`.
    return static_cast<size_t>(c - set.data());
  }
};

Lookup seed_lookup(const Paths& dirs) {
  Lookup l;
  // The factory folder is asked for with the local tenant, whoever the caller is.
  for (const fs::path& p : kb_files_in(chunk_folders(dirs, tenant::Tenant::local()).factory)) {
    try {
      // A read that throws has added to neither vector, so the two stay aligned.
      l.set.push_back(read_seed_chunk(p));
      l.files.push_back(p);
    } catch (const std::exception&) {
      // an unreadable seed file is left out
    }
  }
  return l;
}

// The node's chunk list through the product filter; the seed files when the node cannot be reached.
// Bulk work over the whole set waits as long as a batch (client::kBatchTimeout).
Lookup lookup(Services& s, const tenant::Tenant& tenant, std::chrono::milliseconds timeout = client::kTimeout) {
  json answer;
  try {
    answer = client::request(s.vek, "GET", client::with_scope("/v1/chunks", tenant), std::nullopt, timeout);
  } catch (const http::HttpError& e) {
    // Only 503 counts as an unreachable node. Other HTTP errors go to the caller instead of being
    // hidden behind a list of seed chunks.
    if (e.status() != 503) throw;
    return seed_lookup(s.paths);
  }
  Lookup l;
  l.from_node = true;
  if (auto entries = answer.find("entries"); entries != answer.end() && entries->is_array())
    for (json& e : *entries)
      if (is_tessaryns(e)) {
        l.set.push_back(std::move(e));
        // An empty place keeps `files` as long as `set`.
        l.files.emplace_back();
      }
  return l;
}

// A node update of `id`; none when the node answers 404.
std::optional<json> node_update(Services& s, const tenant::Tenant& tenant, const std::string& id, const json& patch) {
  try {
    json answer = client::request(s.vek, "PUT", client::with_scope(chunk_path(id), tenant), patch);
    // An answer without an entry becomes an empty object, so that it stays distinct from the none
    // of a 404.
    return answer.contains("entry") ? answer["entry"] : json::object();
  } catch (const http::HttpError& e) {
    if (e.status() == 404) return std::nullopt;
    throw;
  }
}

// Writes `changes` where the chunk is kept: its seed file, or the node (a 404 ignored).
void store_changes(Services& s, const tenant::Tenant& tenant, const Lookup& l, size_t at, const json& changes) {
  if (l.files[at]) rewrite_seed_file(*l.files[at], changes);
  else node_update(s, tenant, ja::written_text(l.set[at], "id"), changes);
}

int backfill(Services& s, const tenant::Tenant& tenant, Lookup& l) {
  return backfill_chunk_refs(l.set, [&](json& chunk, const std::string& ref) {
    // The index comes from the element's address. This holds because backfill_chunk_refs passes
    // the element of l.set itself and does not resize the vector. The snapshot already carries the
    // new reference when it is written.
    store_changes(s, tenant, l, static_cast<size_t>(&chunk - l.set.data()), json{{"ref", ref}});
  });
}

// The public shape of a chunk, with its content ("" when it has none) when asked. A record that is not
// const gives its members up to the view instead of having them copied.
template <class Record>
json chunk_view(Record& record, bool content) {
  std::string ref = chunk_ref(record);  // before any member is taken
  auto get = [&](const char* key, json fallback) {
    // Decided at compile time by the constness of the record: a const one is read, any other has
    // the member moved out, after which the record is no longer whole.
    if constexpr (std::is_const_v<Record>) return kind_or(ja::member(record, key), std::move(fallback));
    else return kind_or(ja::take(record, key), std::move(fallback));
  };
  json attachments = get("attachments", json::array()), exported = get("exported_to", json::array());
  // The stored value may be of another kind, and the view promises arrays for these two.
  if (!attachments.is_array()) attachments = json::array();
  if (!exported.is_array()) exported = json::array();
  json out = {{"id", get("id", nullptr)},
              {"ref", std::move(ref)},
              {"title", get("title", nullptr)},
              {"tags", get("tags", json::array())},
              {"source", get("source", nullptr)},
              {"version", get("version", 1)},
              {"schema_version", get("schema_version", kChunkSchemaVersion)},
              {"extends", get("extends", nullptr)},
              {"forked_from", get("forked_from", nullptr)},
              {"attachments", std::move(attachments)},
              {"exported_to", std::move(exported)},
              {"created_at", get("created_at", nullptr)},
              {"updated_at", get("updated_at", nullptr)}};
  if (content) out["content"] = get("content", "");
  return out;
}

json with_content(const json& record) { return chunk_view(record, true); }
// The named parameter is a non-const lvalue, so chunk_view takes its members. This is the overload
// for temporaries and for records that are given up with std::move.
json with_content(json&& record) { return chunk_view(record, true); }

bool is_factory(const json& record) { return ja::written_text(record, "source") == "factory"; }

// Answers a reference into `l`, so the lookup has to outlive it and must not be reassigned while
// it is in use. Callers choose the text of the 404.
const json& resolved(const Lookup& l, const std::string& ref_or_id, const char* missing_text) {
  auto at = l.find(ref_or_id);
  // Without the node only the factory chunks are known: another one is out of reach, not missing.
  if (!at && !l.from_node) throw http::HttpError(503, client::kOfflineText);
  if (!at) throw http::Refusal::message(Code::NotFound, missing_text);
  return l.set[*at];
}

// The parent's id; 404 "Parent chunk not found: <text>".
std::string parent_id(const Lookup& l, const std::string& ref_or_id) {
  auto at = l.find(ref_or_id);
  if (!at) throw http::HttpError(404, "Parent chunk not found: " + ref_or_id);
  // The id is what `extends` stores, not the text the caller gave: a reference can be renumbered,
  // and chunk_parent is compared with ids.
  return ja::written_text(l.set[*at], "id");
}

json node_create(Services& s, const tenant::Tenant& tenant, const json& payload) {
  json answer = client::request(s.vek, "POST", client::with_scope("/v1/chunks", tenant), payload);
  return answer.contains("entry") ? answer["entry"] : json::object();
}

json new_chunk_payload(const std::string& ref, const std::string& title, const json& tags, const std::string& content,
                       const json& extends, const json& forked_from) {
  // Read once, so that a new chunk has equal created_at and updated_at.
  std::string at = now();
  return {{"ref", ref},
          {"title", title},
          {"tags", tags},
          {"content", content},
          {"extends", extends},
          {"forked_from", forked_from},
          {"attachments", json::array()},
          {"exported_to", json::array()},
          {"schema_version", kChunkSchemaVersion},
          {"created_at", at},
          {"updated_at", at}};
}

const std::vector<std::string>& image_types() {
  static const std::vector<std::string> types = {"image/gif", "image/png", "image/jpeg", "image/webp"};
  return types;
}

json location_of(const fs::path& p, const fs::path& home) {
  return {{"path", p.string()}, {"display_path", display_path(p, home)}};
}

}  // namespace

json chunk_public(const json& record) { return chunk_view(record, false); }

std::string render_chunk_export_block(const json& chunk) {
  // The id goes into both markers around the block, and export_chunks hands the same id to
  // upsert_chunk_in_file along with this text.
  std::string id = ja::written_text(chunk, "id");
  std::vector<std::string> tags;
  if (chunk.contains("tags") && chunk["tags"].is_array())
    for (const auto& t : chunk["tags"]) tags.push_back(ja::as_text(t));
  std::string source = ja::written_text(chunk, "source");
  std::string summary = "> **Ref**: `" + chunk_ref(chunk) + "` | **ID**: `" + id +
                        "` | **Source**: " + (source.empty() ? "factory" : source) +
                        " | **Tags**: " + (tags.empty() ? "—" : str::join(tags, ", "));
  if (!ja::written_text(chunk, "extends").empty())
    summary += " | **Extends**: `" + ja::written_text(chunk, "extends") + "`";
  if (!ja::written_text(chunk, "forked_from").empty())
    summary += " | **Forked from**: `" + ja::written_text(chunk, "forked_from") + "`";
  return block_start_marker(id) + "\n# " + ja::written_text(chunk, "title") + "\n\n" + summary + "\n\n" +
         str::trim(ja::written_text(chunk, "content")) + "\n" + block_end_marker(id);
}

json list_chunks(Services& s, const tenant::Tenant& tenant) {
  // A read writes nothing: the references are shown as stored (the fallback where none is), and
  // every one of them finds its chunk (the writes number what lacks one after they resolved theirs).
  Lookup l = lookup(s, tenant);
  json chunks = json::array();
  for (const json& c : l.set) chunks.push_back(chunk_public(c));
  // vek_available tells a client whether the list is the node's or only the seed chunks; in the
  // second case a warning goes with it.
  json out = {{"status", "ok"}, {"chunks", chunks}, {"vek_available", l.from_node}};
  if (!l.from_node) out["warning"] = client::kOfflineText;
  return out;
}

std::vector<json> own_chunks_with_content(Services& s, const tenant::Tenant& tenant) {
  // Although this is a read, the backfill below may write references, so it takes its turn with
  // the other numberings.
  std::lock_guard lk(s.knowledge_locks.chunks);
  Lookup l = lookup(s, tenant, client::kBatchTimeout);
  // Read again after any assignment, so the answer shows what the node now holds. A chunk that
  // vanished meanwhile, whose 404 was ignored in the backfill, drops out here.
  if (backfill(s, tenant, l) > 0) l = lookup(s, tenant, client::kBatchTimeout);
  std::vector<json> out;
  for (json& c : l.set)
    if (!is_factory(c)) out.push_back(with_content(std::move(c)));
  return out;
}

namespace {

// The largest size_t, which no position in a bundle can reach.
constexpr size_t kNoParent = static_cast<size_t>(-1);

// The highest root number among the tenant's chunks (0 for none); throws when the node cannot be read.
long long highest_root_number(Services& s, const tenant::Tenant& tenant) {
  long long highest = 0;
  // Without this check an offline node would make lookup fall back to the seed files, and the
  // bundle would be numbered after those alone.
  client::require_vek_or_fail_fast(s.vek);
  Lookup l = lookup(s, tenant, client::kBatchTimeout);
  backfill(s, tenant, l);
  // Factory chunks count here, unlike in next_root_chunk_ref, so roots numbered after the result
  // meet no factory root.
  for (const json& c : l.set) {
    auto parts = parse_chunk_ref(chunk_ref(c));
    if (parts && parts->letters.empty()) highest = std::max(highest, parts->number);
  }
  return highest;
}

// A bundle's chunks with their new ids and the parents they are given in the bundle.
struct BundleTree {
  std::vector<std::string> ids;
  // A position in the bundle, not an id. bundle_tree never closes a cycle in it, and the upward
  // walk of bundle_references depends on that.
  std::vector<size_t> parent_of;  // kNoParent: a root
  std::vector<size_t> cycles;     // chunks whose parent was refused, in the bundle's order
};

BundleTree bundle_tree(const std::vector<BundledChunk>& chunks) {
  const size_t n = chunks.size();
  BundleTree tree{std::vector<std::string>(n), std::vector<size_t>(n, kNoParent), {}};
  std::unordered_map<std::string, size_t> by_old_id;  // the last chunk of each old id
  for (size_t i = 0; i < n; ++i) {
    // Each chunk gets a fresh id before anything is sent, so an extension can name its parent's id
    // within the same batch.
    tree.ids[i] = db::new_uuid();
    if (!chunks[i].old_id.empty()) by_old_id[chunks[i].old_id] = i;
  }
  // Parents are given in the bundle's order, each at most once (a chunk is a top until it is given
  // one): a parent closes a cycle exactly when the chunk is the top of the tree that parent is in. The
  // trees are sets of one find-union that each know their top, so a check costs about one step.
  std::vector<size_t> set_of(n), top_of(n);
  for (size_t i = 0; i < n; ++i) set_of[i] = top_of[i] = i;
  // The first loop finds the set's representative; the second points every element on the way
  // straight at it, which keeps later walks short.
  auto find = [&](size_t i) {
    size_t at = i;
    while (set_of[at] != at) at = set_of[at];
    while (set_of[i] != at) i = std::exchange(set_of[i], at);
    return at;
  };
  for (size_t i = 0; i < n; ++i) {
    if (chunks[i].old_parent.empty()) continue;
    auto parent = by_old_id.find(chunks[i].old_parent);
    if (parent == by_old_id.end()) continue;  // a parent outside the bundle: the chunk stays a root
    size_t parent_set = find(parent->second);
    // With 0 under 1 and 1 under 0, chunk 0 joins the tree of 1. For chunk 1 the parent's tree
    // then has 1 itself as its top, so that parent is refused and 1 stays a root. A chunk naming
    // itself is refused the same way.
    if (top_of[parent_set] == i) {
      tree.cycles.push_back(i);
      continue;
    }
    set_of[find(i)] = parent_set;  // the chunk's tree joins its parent's, whose top stays
    tree.parent_of[i] = parent->second;
  }
  return tree;
}

// A root keeps its number (after `highest`, in the bundle's order); an extension is numbered after its
// parent's final reference, its letters in the bundle's order among its parent's extensions.
std::vector<std::string> bundle_references(const std::vector<size_t>& parents, long long highest) {
  const size_t n = parents.size();
  // `used` counts the extensions seen so far for each parent, and `letter` holds each chunk's
  // place in that count, from 1.
  std::vector<long long> letter(n, 0), used(n, 0);
  for (size_t i = 0; i < n; ++i)
    if (parents[i] != kNoParent) letter[i] = ++used[parents[i]];
  std::vector<std::string> refs(n);
  std::vector<size_t> path;
  for (size_t i = 0; i < n; ++i) {
    size_t at = i;
    // A loop instead of recursion, so a long chain costs no stack. It ends because the parents
    // hold no cycle.
    while (refs[at].empty() && parents[at] != kNoParent) {  // up to one whose reference is known
      path.push_back(at);
      at = parents[at];
    }
    // The number follows from the position, and extensions leave gaps: after 5, a root, its
    // extension and another root become chk-0006, chk-0006a and chk-0008. If the extension later
    // has to become a root, chk-0007 is free for it and the others do not move.
    if (refs[at].empty()) refs[at] = root_chunk_ref(highest + 1 + static_cast<long long>(at));
    // The path was collected from the bottom up, so it is worked off backwards: each parent has
    // its reference before its extension reads it.
    for (auto it = path.rbegin(); it != path.rend(); ++it)
      refs[*it] = refs[parents[*it]] + index_to_letters(letter[*it]);
    path.clear();
  }
  return refs;
}

std::vector<json> bundle_payloads(const std::vector<BundledChunk>& chunks, const BundleTree& tree,
                                  const std::vector<std::string>& refs) {
  std::vector<json> payloads;
  payloads.reserve(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    const ChunkFields& f = chunks[i].fields;
    const size_t parent = tree.parent_of[i];
    json payload = new_chunk_payload(refs[i], f.title.value_or("Untitled Chunk"),
                                     f.tags ? json(*f.tags) : json::array(), f.content.value_or(""),
                                     parent == kNoParent ? json(nullptr) : json(tree.ids[parent]), nullptr);
    // Sent with the record, because the `extends` of other payloads already refers to this id.
    payload["id"] = tree.ids[i];
    payloads.push_back(std::move(payload));
  }
  return payloads;
}

// The corrections of the chunks made: an extension of a chunk that could not be made is a root after
// all, and those below it are numbered again under it. As {id, updated_at, extends, ref} with the
// bundle positions they are of; none when every parent was made.
struct Patches {
  std::vector<json> patches;
  std::vector<size_t> patched;
};
std::optional<Patches> orphan_patches(const BundleTree& tree, const std::vector<std::string>& refs,
                                      const std::vector<client::BatchOutcome>& made, long long highest) {
  const size_t n = tree.ids.size();
  std::vector<size_t> kept = tree.parent_of;
  bool orphans = false;
  for (size_t i = 0; i < n; ++i)
    if (kept[i] != kNoParent && !made[kept[i]].entry) {
      kept[i] = kNoParent;
      orphans = true;
    }
  if (!orphans) return std::nullopt;
  // With the same `highest` and the same positions, the roots that were right come out with the
  // same numbers. A failed sibling still counts, so the letters of the others do not shift either.
  std::vector<std::string> fixed = bundle_references(kept, highest);
  std::vector<json> patches;
  std::vector<size_t> patched;
  for (size_t i = 0; i < n; ++i) {
    // Left out are chunks that were not made and those whose parent and reference are already
    // right. A chunk deeper below an orphan keeps its parent but still needs its new reference.
    if (!made[i].entry || (kept[i] == tree.parent_of[i] && fixed[i] == refs[i])) continue;
    patches.push_back({{"id", tree.ids[i]},
                       {"updated_at", now()},
                       {"extends", kept[i] == kNoParent ? json(nullptr) : json(tree.ids[kept[i]])},
                       {"ref", fixed[i]}});
    // Runs in step with `patches`, so that the outcome of patch k can be traced back to its chunk.
    patched.push_back(i);
  }
  return Patches{std::move(patches), std::move(patched)};
}

}  // namespace

BundleOutcome import_bundled_chunks(Services& s, const tenant::Tenant& tenant, const std::vector<BundledChunk>& chunks,
                                    const std::function<std::string(const std::exception&)>& error_text) {
  BundleOutcome out;
  // An empty bundle takes no lock and asks the node nothing.
  if (chunks.empty()) return out;
  std::lock_guard lk(s.knowledge_locks.chunks);
  long long highest = 0;
  try {
    highest = highest_root_number(s, tenant);
  } catch (const std::exception& e) {
    // Nothing can be created: every chunk fails as create_chunk would have failed it.
    out.failed = static_cast<int>(chunks.size());
    // One message per chunk, so the number of errors matches `failed`.
    out.errors.assign(chunks.size(), error_text(e));
    return out;
  }
  // A 404 is given the usual text for a missing chunk; other statuses pass on the text of the
  // node's outcome.
  auto refusal = [&](const client::BatchOutcome& o) {
    return error_text(o.status == 404 ? http::HttpError::not_found(kNotFound) : http::HttpError(o.status, o.error));
  };
  // Each chunk its new id and a root number after the highest, in the bundle's order.
  const BundleTree tree = bundle_tree(chunks);
  std::vector<std::string> refs = bundle_references(tree.parent_of, highest);
  // Outcome i is read as that of payload i from here on, which is how failures find their chunk.
  std::vector<client::BatchOutcome> made =
      client::batch_write(s.vek, client::with_scope("/v1/chunks/batch", tenant), bundle_payloads(chunks, tree, refs));
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (made[i].entry) {
      ++out.created;
    } else {
      ++out.failed;
      out.errors.push_back(refusal(made[i]));
    }
  }
  // These chunks were created as roots, so they count in `created`; the message reports only the
  // lost parent. One that failed already has its own message.
  for (size_t i : tree.cycles)
    if (made[i].entry)
      out.errors.push_back(
          "extends remap failed for " + tree.ids[i] + ": " +
          error_text(http::HttpError::invalid("A chunk cannot extend itself or one of its extensions")));
  std::optional<Patches> fix = orphan_patches(tree, refs, made, highest);
  if (!fix) return out;
  // A second batch is needed only when a parent failed. Its failures add messages but leave the
  // counts alone, since the chunks themselves exist.
  std::vector<client::BatchOutcome> set_right =
      client::batch_write(s.vek, client::with_scope("/v1/chunks/batch-update", tenant), fix->patches);
  for (size_t k = 0; k < fix->patched.size(); ++k)
    if (!set_right[k].entry)
      out.errors.push_back("extends remap failed for " + tree.ids[fix->patched[k]] + ": " + refusal(set_right[k]));
  return out;
}

json get_chunk(Services& s, const tenant::Tenant& tenant, const std::string& ref_or_id) {
  Lookup l = lookup(s, tenant);
  return {{"status", "ok"}, {"chunk", with_content(resolved(l, ref_or_id, kNotFound))}};
}

json create_chunk(Services& s, const tenant::Tenant& tenant, const ChunkFields& fields) {
  // Asked before the lock is taken and before anything is changed, so a failure here leaves
  // nothing to undo.
  client::require_vek_or_fail_fast(s.vek);
  std::lock_guard lk(s.knowledge_locks.chunks);
  Lookup l = lookup(s, tenant);
  // The parent by the reference the caller saw, before the backfill numbers anything.
  std::optional<std::string> parent;
  if (fields.extends && !fields.extends->empty()) parent = parent_id(l, *fields.extends);
  backfill(s, tenant, l);
  json extends = nullptr;
  std::string ref;
  if (parent) {
    extends = *parent;
    // The find has a match: the id came from this same set, and the backfill changes references
    // but neither adds nor removes records.
    ref = next_extension_ref(l.set, l.set[*l.find(*parent)]);
  } else {
    ref = next_root_chunk_ref(l.set);
  }
  json payload =
      new_chunk_payload(ref, fields.title.value_or("Untitled Chunk"), fields.tags ? json(*fields.tags) : json::array(),
                        fields.content.value_or(""), extends, nullptr);
  // The view is built from the node's entry, not from the payload, so it carries the id that the
  // payload lacks.
  return {{"status", "ok"}, {"chunk", with_content(node_create(s, tenant, payload))}};
}

json update_chunk(Services& s, const tenant::Tenant& tenant, const std::string& ref_or_id, const ChunkFields& fields) {
  // A new parent renumbers the chunk: held like the other numberings.
  std::unique_lock<std::mutex> numbering;
  // Without a new parent the lock object stays empty and the update waits for nobody.
  if (fields.extends) numbering = std::unique_lock<std::mutex>(s.knowledge_locks.chunks);
  Lookup l = lookup(s, tenant);
  const json& chunk = resolved(l, ref_or_id, kNotFound);
  // Comes before the node check, so a factory chunk found in its seed file is refused as read-only
  // also while the node is down.
  if (is_factory(chunk)) throw http::Refusal::message(Code::Forbidden, kReadOnly);
  client::require_vek_or_fail_fast(s.vek);
  std::string id = ja::written_text(chunk, "id");
  // Holds only what the caller gave, plus the time. An empty `extends` text is a request to drop
  // the parent and differs from an `extends` that was not given.
  json patch = {{"updated_at", now()}};
  if (fields.title) patch["title"] = *fields.title;
  if (fields.tags) patch["tags"] = *fields.tags;
  if (fields.content) patch["content"] = *fields.content;
  if (fields.extends) {
    std::string was = ja::written_text(chunk, "extends");
    if (fields.extends->empty()) {
      patch["extends"] = nullptr;
      // A root keeps its number; an extension made a root takes the next one.
      if (!was.empty()) patch["ref"] = next_root_chunk_ref(l.set);
    } else {
      std::string parent = parent_id(l, *fields.extends);
      // The parent may be neither the chunk itself nor below it: walk up from the parent.
      std::string at = parent;
      // The bound ends the walk when stored data has a cycle that does not include this chunk.
      for (size_t steps = 0; steps <= l.set.size() && !at.empty(); ++steps) {
        // With c under b and b under a, moving a under c walks c, b, a and is refused; accepting
        // it would cut all three off from any root.
        if (at == id)
          throw http::Refusal::message(Code::Invalid, "A chunk cannot extend itself or one of its extensions");
        auto up = l.find(at);
        // find also matches references, so the id is compared again: `extends` holds an id, and a
        // chunk that merely has that text as its reference is not the parent.
        if (!up || ja::written_text(l.set[*up], "id") != at) break;
        at = chunk_parent(l.set[*up]).value_or("");
      }
      // Naming the parent it already has leaves `ref` out of the patch, so the chunk keeps its
      // letters.
      patch["extends"] = parent;
      // Under a new parent the chunk takes that parent's next letters, at once (no read renumbers it).
      if (parent != was) patch["ref"] = next_extension_ref(l.set, l.set[*l.find(parent)]);
    }
  }
  auto updated = node_update(s, tenant, id, patch);
  // The chunk was in the snapshot, but the node no longer has it: it went away between the read
  // and the write.
  if (!updated) throw http::Refusal::message(Code::NotFound, kNotFound);
  return {{"status", "ok"}, {"chunk", with_content(*updated)}};
}

json delete_chunk(Services& s, const tenant::Tenant& tenant, const std::string& ref_or_id) {
  Lookup l = lookup(s, tenant);
  const json& chunk = resolved(l, ref_or_id, kNotFound);
  if (is_factory(chunk)) throw http::Refusal::message(Code::Forbidden, "Factory chunks cannot be deleted.");
  client::require_vek_or_fail_fast(s.vek);
  std::string id = ja::written_text(chunk, "id");
  // The node comes first: if it refuses, the images are still there for the chunk that remains.
  try {
    client::request(s.vek, "DELETE", client::with_scope(chunk_path(id), tenant));
  } catch (const http::HttpError& e) {
    if (e.status() == 404) throw http::Refusal::message(Code::NotFound, kNotFound);
    throw;
  }
  for (const fs::path& folder :
       chunk_image_folders(chunk_folders(s.paths, tenant), id, ja::written_text(chunk, "title"))) {
    // The record is already gone, so a folder that cannot be removed is logged and does not turn
    // the delete into an error.
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) logger()->warn("Could not remove the image folder {}: {}", folder.string(), ec.message());
  }
  return {{"status", "ok"}};
}

json fork_chunk(Services& s, const tenant::Tenant& tenant, const std::string& ref_or_id) {
  client::require_vek_or_fail_fast(s.vek);
  std::lock_guard lk(s.knowledge_locks.chunks);
  Lookup l = lookup(s, tenant);
  // The source by the reference the caller saw, before the backfill numbers anything.
  std::string source_id = ja::written_text(resolved(l, ref_or_id, kNotFound), "id");
  backfill(s, tenant, l);
  const json& source = resolved(l, source_id, kNotFound);
  json extends = nullptr;
  std::string ref;
  // A fork stands beside its source, not below it: a root gives a new root, and an extension gives
  // the next letters under the same parent, so forking chk-0003a when chk-0003c is the highest
  // gives chk-0003d.
  if (auto parent = chunk_parent(source)) {
    auto at = l.find(*parent);
    // find may have matched a reference equal to this text; only a chunk with that id is the
    // parent.
    if (!at || ja::written_text(l.set[*at], "id") != *parent)
      throw http::HttpError(404, "Parent chunk not found: " + *parent);
    extends = *parent;
    ref = next_extension_ref(l.set, l.set[*at]);
  } else {
    ref = next_root_chunk_ref(l.set);
  }
  json tags = kind_or(ja::member(source, "tags"), json::array());
  // The payload starts with empty attachments and exports: the image files and export records
  // belong to the source and do not follow the fork.
  json payload =
      new_chunk_payload(ref, ja::written_text(source, "title") + " (fork)", tags.is_array() ? tags : json::array(),
                        ja::written_text(source, "content"), extends, ja::written_text(source, "id"));
  return {{"status", "ok"}, {"chunk", with_content(node_create(s, tenant, payload))}};
}

json upload_chunk_attachment(Services& s, const tenant::Tenant& tenant, const std::string& ref_or_id,
                             const fs::path& file, const std::string& filename, const std::string& content_type) {
  {
    // A first look without the lock, so an unknown or factory chunk is refused before the file is
    // examined. The block drops this snapshot, since the one used for writing is read again below.
    Lookup l = lookup(s, tenant);
    const json& chunk = resolved(l, ref_or_id, kNotFound);
    if (is_factory(chunk))
      throw http::Refusal::message(Code::Forbidden, "Cannot add attachments to factory chunks. Fork it first.");
  }
  std::string type = content_type.empty() ? "application/octet-stream" : str::lower(str::trim(content_type));
  // Parameters after the type are cut off: "Image/PNG; q=1" is compared as "image/png".
  if (auto semi = type.find(';'); semi != std::string::npos) type = str::trim(type.substr(0, semi));
  bool allowed = std::find(image_types().begin(), image_types().end(), type) != image_types().end();
  // The bytes must be the image the client says they are: nothing else is stored or served as one.
  if (!allowed || storage::image_type_of_file(file) != type) throw http::Refusal::message(Code::Invalid, kOnlyImages);
  client::require_vek_or_fail_fast(s.vek);

  std::lock_guard lk(s.knowledge_locks.chunks);
  // Read again under the lock because the whole attachment list is written back: a list from
  // before the lock could drop an image that another upload added in between.
  Lookup l = lookup(s, tenant);
  const json& chunk = resolved(l, ref_or_id, kNotFound);
  std::string id = ja::written_text(chunk, "id");
  std::string name = filename;
  // A client may send a Windows path, and where a backslash is no separator filename() would keep
  // all of it. "C:\pics\a.png" becomes "a.png".
  std::replace(name.begin(), name.end(), '\\', '/');
  name = fs::path(name).filename().string();
  std::string suffix = fs::path(name).extension().string();
  // The client's suffix is kept only when it fits the type found in the bytes.
  // find_chunk_attachment makes the same comparison before it serves the file as an image.
  if (!storage::suffix_names_image_type(suffix, type)) suffix = storage::image_suffix_of(type);

  fs::path folder = image_folder_for_upload(chunk_folders(s.paths, tenant), id, ja::written_text(chunk, "title"));
  std::string att_id = db::new_uuid();
  // The file is named after the new id, and the client's name lives only in the record, so two
  // uploads with the same name do not meet on disk.
  fs::path stored = folder / (att_id + suffix);
  // With copy_options::none an existing target is an error and is not overwritten.
  fs::copy_file(file, stored, fs::copy_options::none);

  json record = {{"id", att_id},
                 {"filename", name.empty() ? stored.filename().string() : name},
                 {"content_type", type},
                 {"uploaded_at", now()}};
  json attachments = ja::list(chunk, "attachments");
  attachments.push_back(record);
  node_update(s, tenant, id, json{{"attachments", attachments}, {"updated_at", now()}});
  // Added after the node update, so the address is part of the answer but not of the stored
  // record.
  record["url"] = "/api/chunks/" + id + "/attachments/" + att_id;
  return {{"status", "ok"}, {"attachment", record}};
}

ChunkAttachmentFile find_chunk_attachment(Services& s, const tenant::Tenant& tenant, const std::string& ref_or_id,
                                          const std::string& att_id) {
  Lookup l = lookup(s, tenant);
  // The same text as for a missing file below, so while the node is up the answer does not tell
  // which of the two was not found.
  const json& chunk = resolved(l, ref_or_id, "Attachment not found");
  auto path = find_chunk_image(chunk_folders(s.paths, tenant), ja::written_text(chunk, "id"),
                               ja::written_text(chunk, "title"), att_id);
  if (!path) throw http::Refusal::message(Code::NotFound, "Attachment not found");
  // The default is a plain download type; the image flag is set only when the bytes and the suffix
  // agree. PNG bytes under the suffix of another type stay application/octet-stream.
  ChunkAttachmentFile out{*path, "application/octet-stream", false};
  auto type = storage::image_type_of_file(*path);
  if (type && storage::suffix_names_image_type(path->extension().string(), *type)) {
    out.content_type = *type;
    out.image = true;
  }
  return out;
}

json delete_chunk_attachment(Services& s, const tenant::Tenant& tenant, const std::string& ref_or_id,
                             const std::string& att_id) {
  {
    // Refused on a first look without the lock; the snapshot that is written from is read again
    // below for the same reason as in the upload.
    Lookup l = lookup(s, tenant);
    if (is_factory(resolved(l, ref_or_id, kNotFound))) throw http::Refusal::message(Code::Forbidden, kReadOnly);
  }
  client::require_vek_or_fail_fast(s.vek);
  std::lock_guard lk(s.knowledge_locks.chunks);
  Lookup l = lookup(s, tenant);
  const json& chunk = resolved(l, ref_or_id, kNotFound);
  std::string id = ja::written_text(chunk, "id");
  // Stays null when no file was found. The entry is still removed from the record, so an
  // attachment whose file is already gone can be cleared.
  json deleted = nullptr;
  if (auto path = find_chunk_image(chunk_folders(s.paths, tenant), id, ja::written_text(chunk, "title"), att_id)) {
    fs::remove(*path);
    deleted = path->filename().string();
  }
  json kept = json::array();
  // Entries that are not objects cannot be matched and are kept as they are.
  for (const auto& a : ja::list(chunk, "attachments"))
    if (!(a.is_object() && ja::written_text(a, "id") == att_id)) kept.push_back(a);
  node_update(s, tenant, id, json{{"attachments", kept}, {"updated_at", now()}});
  return {{"status", "ok"}, {"deleted", deleted}};
}

json export_chunks(Services& s, const tenant::Tenant& tenant, const std::vector<std::string>& ids,
                   const std::string& project_id, const std::string& dest_file, const ExportFolderRule& folder_rule) {
  client::scope_of(tenant);  // a caller without an organisation exports nothing
  // A project of another organisation is an unknown one.
  auto project = projects::find_project(s.projects, tenant, project_id);
  if (!project) throw http::Refusal::message(Code::NotFound, "Project not found");
  std::string folder = str::trim(ja::written_text(*project, "projectFolder"));
  if (folder.empty()) throw http::Refusal::message(Code::Invalid, "Project has no projectFolder set");
  // Made absolute first, so the folder rule and the destination are both judged on the full path.
  fs::path root = fs::absolute(app_paths::expand_user(folder, s.paths.home));
  // An absent rule allows every folder; a rule answers the reason for a refusal, or nothing. It is
  // asked before any file is touched.
  if (folder_rule)
    if (auto why = folder_rule(root)) throw http::Refusal::message(Code::Forbidden, *why);
  fs::path dest;
  try {
    dest = export_destination(root, dest_file, s.paths.home);
  } catch (const http::HttpError& e) {
    throw http::Refusal::message(e);
  }
  std::string name;
  // The first non-empty of name and slug, and failing both the id the caller gave.
  for (const char* key : {"name", "slug"})
    if (name.empty()) name = ja::written_text(*project, key);
  if (name.empty()) name = project_id;
  // Export records are matched by this key, taken from the project record when that has an id.
  std::string project_key = project->contains("id") ? ja::written_text(*project, "id") : project_id;

  // Held for the whole loop, since each round rewrites both the destination file and the chunk's
  // export records.
  std::lock_guard lk(s.knowledge_locks.chunks);
  Lookup l = lookup(s, tenant);
  json exported = json::array(), missing = json::array();
  for (const std::string& wanted : ids) {
    auto at = l.find(wanted);
    // An unknown chunk is reported and the others are still exported.
    if (!at) {
      missing.push_back(wanted);
      continue;
    }
    json& chunk = l.set[*at];
    std::string id = ja::written_text(chunk, "id");
    try {
      // The file is written before the record, so a failed write leaves no record of an export
      // that did not happen. Chunks handled earlier in the loop stay exported.
      upsert_chunk_in_file(root, dest, id, render_chunk_export_block(chunk));
    } catch (const http::HttpError& e) {
      throw http::Refusal::message(e);
    }
    json records = json::array();
    bool replaced = false;
    std::string at_time = now();
    json mine = {
        {"project_id", project_key}, {"project_name", name}, {"dest", dest.string()}, {"exported_at", at_time}};
    for (const auto& r : ja::list(chunk, "exported_to")) {
      if (!r.is_object()) continue;
      // One record per project: the first match is replaced in place and later ones are dropped.
      // For records of A, B, A, an export to A leaves the new A, then B.
      if (ja::written_text(r, "project_id") == project_key) {
        if (!replaced) records.push_back(mine);
        replaced = true;
      } else {
        records.push_back(r);
      }
    }
    if (!replaced) records.push_back(mine);
    // Put back into the snapshot, so an id given twice in `ids` builds on the records of its first
    // round.
    chunk["exported_to"] = records;
    // Goes to the seed file or to the node, depending on where the chunk came from. A 404 from the
    // node is ignored there, so the export still counts.
    store_changes(s, tenant, l, *at, json{{"exported_to", records}, {"updated_at", at_time}});
    exported.push_back(id);
  }
  return {{"status", "ok"}, {"exported", exported}, {"missing", missing}, {"dest", dest.string()}, {"project", name}};
}

json chunks_data_location(const Paths& dirs, const tenant::Tenant& tenant) {
  ChunkFolders f = chunk_folders(dirs, tenant);
  return {{"status", "ok"}, {"user", location_of(f.user, dirs.home)}, {"factory", location_of(f.factory, dirs.home)}};
}

// Brings chunk files from two older places into the present folders: entries of category "chunk"
// among the knowledge files, and files lying directly in the chunks folder. Each file is handled
// in its own try block, so one that fails is logged and stays for the next run, and the outer one
// keeps a failure from reaching the caller. A file that has been moved is no longer found, so
// running it again does no harm.
void migrate_chunk_files(const Paths& dirs) {
  try {
    ChunkFolders f = chunk_folders(dirs, tenant::Tenant::local());
    // The Library's own folders only in a Library that exists: a start never makes the user's Library.
    fs::create_directories(f.factory);
    std::error_code ec;
    // The parent of the user folder tells whether the Library exists; the error code turns a
    // failed check into a no.
    if (fs::is_directory(f.user.parent_path(), ec))
      for (const fs::path& dir : {f.user, f.legacy_attachments}) fs::create_directories(dir);
    int from_kb = 0, moved = 0;
    for (const fs::path& p : kb_files_in(dirs.data / "knowledge")) {
      try {
        FrontMatter parsed = parse_front_matter(read_text(p));
        const json& fm = parsed.header;
        if (str::lower(ja::written_text(fm, "category")) != "chunk") continue;
        std::string id = ja::written_text(fm, "id");
        if (id.empty()) id = p.stem().string();
        // The id becomes the file name, so an entry whose id cannot serve as one stays where it
        // is.
        if (!is_file_name_id(id)) continue;
        fs::path target = f.factory / (id + ".md");
        // symlink_status does not follow links, so a dangling link also counts as taken. What is
        // already at the target wins, and the old file is removed.
        if (fs::exists(fs::symlink_status(target))) {
          fs::remove(p);
          continue;
        }
        std::string at = now();
        json tags = kind_or(ja::member(fm, "tags"), json::array());
        json exported = kind_or(ja::member(fm, "exported_to"), json::array());
        // Rebuilt from chosen fields: the source becomes factory, and attachments and forked_from
        // are cleared. No `ref` is carried over, so such a chunk shows the fallback made from its
        // id until its file holds one.
        json header = {{"id", id},
                       {"title", kind_or(ja::member(fm, "title"), p.stem().string())},
                       {"tags", tags.is_array() ? tags : json::array()},
                       {"source", "factory"},
                       {"version", kind_or(ja::member(fm, "version"), 1)},
                       {"schema_version", kind_or(ja::member(fm, "schema_version"), kChunkSchemaVersion)},
                       {"extends", kind_or(ja::member(fm, "extends"), nullptr)},
                       {"forked_from", nullptr},
                       {"attachments", json::array()},
                       {"exported_to", exported.is_array() ? exported : json::array()},
                       {"created_at", kind_or(ja::member(fm, "created_at"), at)},
                       {"updated_at", at}};
        // The new file is written before the old one is removed; a failure in between leaves the
        // old one to be handled again.
        state_file::write_text(target, dump_front_matter(header) + parsed.body);
        fs::remove(p);
        ++from_kb;
      } catch (const std::exception& e) {
        logger()->warn("Could not migrate {}: {}", p.filename().string(), redact::mask_sensitive_str(e.what()));
      }
    }
    for (const fs::path& p : kb_files_in(dirs.data / "chunks")) {
      try {
        FrontMatter parsed = parse_front_matter(read_text(p));
        std::string source = ja::written_text(parsed.header, "source");
        // Only the exact source "factory" goes to the factory folder; a file without a source
        // counts as the user's.
        fs::path target = (source == "factory" ? f.factory : f.user) / p.filename();
        fs::create_directories(target.parent_path());
        if (fs::exists(fs::symlink_status(target))) {
          fs::remove(p);
        } else {
          std::error_code ec;
          // The error code keeps a failed rename from throwing, so that the copy below can be
          // tried.
          fs::rename(p, target, ec);
          if (ec) {  // another file system
            fs::copy_file(p, target);
            fs::remove(p);
          }
        }
        ++moved;
      } catch (const std::exception& e) {
        logger()->warn("Could not move {}: {}", p.filename().string(), redact::mask_sensitive_str(e.what()));
      }
    }
    if (from_kb || moved)
      logger()->info("chunks_api: migrated {} chunk(s) from KB, moved {} to subdirs", from_kb, moved);
  } catch (const std::exception& e) {
    logger()->warn("Chunk migrations stopped: {}", redact::mask_sensitive_str(e.what()));
  }
}

void sync_factory_chunks_to_vek(Services& s) {
  try {
    json entries = json::array();
    // The loop's range is a member of the temporary Lookup, and binding to it keeps the whole
    // Lookup alive until the loop ends.
    for (const json& c : seed_lookup(s.paths).set) {
      json item = json::object();
      // Every listed key is sent, as null where the seed chunk lacks it, so all entries have the
      // same shape. The source is not among them.
      for (const char* key : {"id", "ref", "title", "tags", "content", "extends", "forked_from", "attachments",
                              "exported_to", "created_at", "updated_at", "version", "schema_version"})
        item[key] = c.contains(key) ? c[key] : json(nullptr);
      if (item["ref"].is_null()) item["ref"] = "";
      entries.push_back(std::move(item));
    }
    client::sync_factory_entries(s.vek, "/v1/chunks/factory", entries);
  } catch (const std::exception& e) {
    // Logged and not thrown, so an unreachable node does not stop the caller. The message is
    // masked before it reaches the log.
    logger()->info("factory_vek_sync: /v1/chunks/factory skipped: {}", redact::mask_sensitive_str(e.what()));
  }
}

}  // namespace zom::knowledge
