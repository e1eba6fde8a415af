// Short chunk references: roots "chk-0006", extensions "chk-0006a" ... "chk-0006z", "chk-0006aa" (the
// parent's reference and bijective base-26 letters), the fallback of a chunk without one, and the
// numbering over one scope's set of chunks: the next root, the next extension, and the backfill that
// gives every chunk a unique reference.
//
//   std::vector<json> set = ...;                       // the scope's chunk records
//   backfill_chunk_refs(set, [&](json& c, const std::string& ref) { store(c, ref); });
//   std::string next = next_root_chunk_ref(set);       // "chk-0001" for an empty set
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zom::knowledge {

using json = nlohmann::ordered_json;

// a = 1 ... z = 26, aa = 27, az = 52, ba = 53, zz = 702, aaa = 703; 0 for anything with a character
// outside a-z, for an empty text, and for more than 12 letters.
long long letters_to_index(std::string_view letters);
// The inverse; an index below 1 is "a".
std::string index_to_letters(long long index);

// A reference split: "chk-", the digits (at most 18), the letters (none for a root).
struct ChunkRefParts {
  long long number = 0;
  std::string letters;
};
// The parts of a lower-case reference; none when it is not "chk-" + digits + optional a-z letters.
std::optional<ChunkRefParts> parse_chunk_ref(std::string_view ref);
// "chk-" and the number with at least four digits.
std::string root_chunk_ref(long long number);

// The record's `ref`, trimmed and lower-cased, when it is a valid reference; else "chk-" and the first
// six of the id's characters a-z and 0-9 (chk-000000 when there are none).
std::string chunk_ref(const json& chunk);
// The parent id of a chunk: its `extends` when a non-empty text.
std::optional<std::string> chunk_parent(const json& chunk);
// Whether the record holds a non-blank `ref`.
bool has_stored_ref(const json& chunk);

// The chunk whose id equals the trimmed text, or whose reference equals it in any case; none for an
// empty text.
const json* find_chunk(const std::vector<json>& set, std::string_view ref_or_id);

// Factory chunks ship with references of their own (chk-9001 ...): the numbering below counts and
// changes user chunks only, and gives no user chunk a reference a factory chunk holds.
//
// The highest root number of the set's user chunks plus one.
std::string next_root_chunk_ref(const std::vector<json>& set);
// The parent's reference followed by the letters after the highest of its extensions (gaps not reused).
std::string next_extension_ref(const std::vector<json>& set, const json& parent);

// Gives every user chunk of the set a unique reference: roots first, then extensions, in the order of
// (source, created_at, title, id). Each new reference is set on the record and handed to `persist`
// (which may throw to end the backfill). A chunk caught in an `extends` cycle is numbered as a root.
// Answers how many references were assigned.
int backfill_chunk_refs(std::vector<json>& set,
                        const std::function<void(json& chunk, const std::string& ref)>& persist);

}  // namespace zom::knowledge
