/*
 * Derives, parses and hands out short chunk references, working only on the records passed in;
 * storing a new one is left to the callback of the backfill. Reading goes through chunk_ref, which
 * yields the stored reference or a fallback made from the id, so numbering and lookups see what a
 * user sees. The next-root and next-extension functions go past the highest number in the set,
 * while the backfill walks the whole set in a fixed order, roots before extensions, because an
 * extension's reference begins with its parent's.
 */
#include "services/chunks/chunk_refs.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "base/json_access.h"
#include "base/strings.h"

namespace zom::knowledge {

namespace ja = json_access;

namespace {

std::string id_of(const json& chunk) { return ja::written_text(chunk, "id"); }

bool is_factory(const json& chunk) { return ja::written_text(chunk, "source") == "factory"; }

// The references the factory chunks hold: no user chunk is given one of them.
std::set<std::string> factory_refs(const std::vector<json>& set) {
  std::set<std::string> refs;
  // Read through chunk_ref, so a factory chunk without a stored reference reserves its fallback
  // too.
  for (const json& c : set)
    if (is_factory(c)) refs.insert(chunk_ref(c));
  return refs;
}

// Whether following `extends` from the chunk comes back to it.
bool in_cycle(const json& chunk, const std::unordered_map<std::string, const json*>& by_id) {
  std::string start = id_of(chunk);
  const json* at = &chunk;
  // The bound ends a walk that has entered a cycle further up, which would otherwise go round for
  // ever without meeting `start`.
  for (size_t steps = 0; steps <= by_id.size(); ++steps) {
    auto parent = chunk_parent(*at);
    if (!parent) return false;
    // A chunk that extends itself is caught here in the first step.
    if (*parent == start) return true;
    auto it = by_id.find(*parent);
    if (it == by_id.end()) return false;
    at = it->second;
  }
  return false;  // a cycle further up, not through this chunk
}

}  // namespace

long long letters_to_index(std::string_view letters) {
  // Twelve letters stay below 10^17, so the sum below cannot overflow.
  if (letters.empty() || letters.size() > 12) return 0;
  long long n = 0;
  for (char c : letters) {
    if (c < 'a' || c > 'z') return 0;
    // There is no zero digit: "ba" gives 2, then 2 * 26 + 1 = 53.
    n = n * 26 + (c - 'a' + 1);
  }
  return n;
}

std::string index_to_letters(long long index) {
  if (index < 1) return "a";
  std::string out;
  while (index > 0) {
    // Shifts 1..26 to 0..25, so that 'z' needs no carry: 52 becomes 51, giving 'z' and 1, and the
    // 1 becomes 0, giving 'a' in front: "az".
    --index;
    out.insert(out.begin(), static_cast<char>('a' + index % 26));
    index /= 26;
  }
  return out;
}

std::optional<ChunkRefParts> parse_chunk_ref(std::string_view ref) {
  if (ref.substr(0, 4) != "chk-") return std::nullopt;
  size_t i = 4, digits_end = 4;
  while (digits_end < ref.size() && ref[digits_end] >= '0' && ref[digits_end] <= '9') ++digits_end;
  // At least one digit, and at most 18, which a long long holds.
  if (digits_end == i || digits_end - i > 18) return std::nullopt;
  ChunkRefParts parts;
  for (; i < digits_end; ++i) parts.number = parts.number * 10 + (ref[i] - '0');
  for (size_t j = digits_end; j < ref.size(); ++j)
    if (ref[j] < 'a' || ref[j] > 'z') return std::nullopt;
  parts.letters = std::string(ref.substr(digits_end));
  return parts;
}

std::string root_chunk_ref(long long number) {
  std::string digits = std::to_string(number);
  // Pads only: 6 becomes "0006", while 10000 keeps its five digits.
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return "chk-" + digits;
}

std::string chunk_ref(const json& chunk) {
  if (chunk.is_object()) {
    auto it = chunk.find("ref");
    if (it != chunk.end() && it->is_string()) {
      std::string ref = str::lower(str::trim(it->get<std::string>()));
      if (parse_chunk_ref(ref)) return ref;
    }
  }
  // The fallback need not parse as a reference (chk-chunk3 does not), but an id with six leading
  // digits gives one that does. The backfill therefore asks has_stored_ref as well before it keeps
  // a number.
  std::string kept;
  for (char c : chunk.is_object() ? id_of(chunk) : std::string())
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) kept += c;
  if (kept.empty()) return "chk-000000";
  return "chk-" + kept.substr(0, 6);
}

std::optional<std::string> chunk_parent(const json& chunk) {
  if (!chunk.is_object()) return std::nullopt;
  auto it = chunk.find("extends");
  if (it == chunk.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

bool has_stored_ref(const json& chunk) { return !str::trim(ja::written_text(chunk, "ref")).empty(); }

const json* find_chunk(const std::vector<json>& set, std::string_view ref_or_id) {
  std::string wanted = str::trim(ref_or_id);
  if (wanted.empty()) return nullptr;
  std::string lowered = str::lower(wanted);
  // The first record in set order that matches either way wins. The pointer leads into `set` and
  // holds only while the vector is not resized.
  for (const json& c : set)
    if (id_of(c) == wanted || chunk_ref(c) == lowered) return &c;
  return nullptr;
}

std::string next_root_chunk_ref(const std::vector<json>& set) {
  long long highest = 0;
  for (const json& c : set) {
    if (is_factory(c)) continue;
    auto parts = parse_chunk_ref(chunk_ref(c));
    // Extensions and fallbacks that do not parse raise nothing; a gap below the highest root is
    // not filled.
    if (parts && parts->letters.empty()) highest = std::max(highest, parts->number);
  }
  std::set<std::string> factory = factory_refs(set);
  std::string next;
  // With a user root 1 and a factory chk-0002, the loop passes 2 and answers chk-0003.
  do next = root_chunk_ref(++highest);
  while (factory.count(next));
  return next;
}

std::string next_extension_ref(const std::vector<json>& set, const json& parent) {
  std::string p = chunk_ref(parent), parent_id = id_of(parent);
  long long highest = 0;
  for (const json& c : set) {
    if (chunk_parent(c) != parent_id) continue;
    std::string ref = chunk_ref(c);
    // An extension still numbered under some other reference says nothing about this parent's
    // letters.
    if (ref.size() <= p.size() || ref.compare(0, p.size(), p) != 0) continue;
    // A remainder with digits counts as 0: under chk-0001, "chk-00012a" leaves "2a".
    highest = std::max(highest, letters_to_index(std::string_view(ref).substr(p.size())));
  }
  return p + index_to_letters(highest + 1);
}

int backfill_chunk_refs(std::vector<json>& set,
                        const std::function<void(json& chunk, const std::string& ref)>& persist) {
  // Each chunk's place in the order, read once (not again for every comparison).
  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  std::vector<Key> keys;
  keys.reserve(set.size());
  for (const json& c : set)
    keys.emplace_back(ja::written_text(c, "source"), ja::written_text(c, "created_at"), ja::written_text(c, "title"),
                      id_of(c));
  std::vector<size_t> order(set.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so records with equal keys keep their order in the set and a second run decides the
  // same way.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });

  std::unordered_map<std::string, const json*> by_id;
  // The first chunk of a repeated id is the one found. The pointers stay valid because the set is
  // never resized here, and through them the extensions see the references given to roots.
  for (const json& c : set) by_id.emplace(id_of(c), &c);
  std::vector<bool> as_root(set.size());
  for (size_t i = 0; i < set.size(); ++i) as_root[i] = !chunk_parent(set[i]) || in_cycle(set[i], by_id);

  // The factory's references are its own: never renumbered, never given to a user chunk.
  std::set<std::string> used = factory_refs(set);
  int assigned = 0;
  // The record is changed before `persist` runs, and `persist` receives the element of the set
  // itself, so a caller can work out its position from its address.
  auto assign = [&](json& c, const std::string& ref) {
    c["ref"] = ref;
    used.insert(ref);
    ++assigned;
    persist(c, ref);
  };

  long long highest = 0;
  for (size_t i : order) {
    if (!as_root[i] || is_factory(set[i])) continue;
    json& c = set[i];
    std::string ref = chunk_ref(c);
    auto parts = parse_chunk_ref(ref);
    // Kept only when stored, in root form and not yet taken, whether by a factory chunk or by one
    // earlier in the order.
    if (has_stored_ref(c) && parts && parts->letters.empty() && !used.count(ref)) {
      used.insert(ref);
      highest = std::max(highest, parts->number);
      continue;
    }
    std::string next;
    do next = root_chunk_ref(++highest);
    while (used.count(next));
    assign(c, next);
  }

  std::map<std::string, std::set<long long>> taken;  // letter indexes under a parent reference
  for (size_t i : order) {
    if (as_root[i] || is_factory(set[i])) continue;
    json& c = set[i];
    auto parent = by_id.find(*chunk_parent(c));
    // With the parent outside the set there is nothing to build on, so the chunk keeps what it
    // has.
    if (parent == by_id.end()) continue;
    std::string p = chunk_ref(*parent->second);
    std::string ref = chunk_ref(c);
    // 0 means that the reference is not this parent's plus letters, and the chunk is numbered
    // anew.
    long long index = ref.size() > p.size() && ref.compare(0, p.size(), p) == 0
                          ? letters_to_index(std::string_view(ref).substr(p.size()))
                          : 0;
    if (has_stored_ref(c) && index > 0 && !used.count(ref)) {
      used.insert(ref);
      taken[p].insert(index);
      continue;
    }
    // Takes the lowest free letters, unlike next_extension_ref: with a and c taken, the answer is
    // b.
    long long n = 1;
    while (taken[p].count(n) || used.count(p + index_to_letters(n))) ++n;
    taken[p].insert(n);
    assign(c, p + index_to_letters(n));
  }
  return assigned;
}

}  // namespace zom::knowledge
