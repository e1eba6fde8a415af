// Chunk references on sets of records without a node: the letters table, the next root and extension,
// the fallback, lookups, and the backfill's ordering, renumbering and gap filling (cycles included).
#include "services/chunks/chunk_refs.h"

#include <gtest/gtest.h>

#include <map>

namespace zom::knowledge {
namespace {

// The id doubles as the title, so the backfill order of these records rests on source, then
// created, then id. An empty `ref` counts as none stored, and a null `extends` makes a root.
json chunk(const std::string& id, const std::string& ref, const std::string& created, json extends = nullptr,
           const std::string& source = "user") {
  return {{"id", id}, {"ref", ref}, {"source", source}, {"created_at", created}, {"title", id}, {"extends", extends}};
}

// Runs the backfill and answers id to reference as chunk_ref shows it, so fallbacks appear in the
// map too. `persisted` collects "id=ref" in the order of the writes.
std::map<std::string, std::string> refs_after_backfill(std::vector<json>& set, int* assigned = nullptr,
                                                       std::vector<std::string>* persisted = nullptr) {
  int n = backfill_chunk_refs(set, [&](json& c, const std::string& ref) {
    if (persisted) persisted->push_back(c["id"].get<std::string>() + "=" + ref);
  });
  if (assigned) *assigned = n;
  std::map<std::string, std::string> out;
  for (const auto& c : set) out[c["id"]] = chunk_ref(c);
  return out;
}

TEST(ChunkRefs, LettersAreBijectiveBase26) {
  for (const auto& [letters, index] : std::vector<std::pair<std::string, long long>>{
           {"a", 1}, {"z", 26}, {"aa", 27}, {"az", 52}, {"ba", 53}, {"zz", 702}, {"aaa", 703}}) {
    // Each pair is checked in both directions, so the two functions must be inverses at the points
    // where the length changes: z to aa and zz to aaa.
    EXPECT_EQ(letters_to_index(letters), index) << letters;
    EXPECT_EQ(index_to_letters(index), letters) << index;
  }
  EXPECT_EQ(letters_to_index("aB"), 0);
  EXPECT_EQ(letters_to_index(""), 0);
  EXPECT_EQ(index_to_letters(0), "a");
  EXPECT_EQ(index_to_letters(-4), "a");
}

TEST(ChunkRefs, ReferencesAndTheirFallback) {
  EXPECT_EQ(chunk_ref(json{{"id", "x"}, {"ref", "  CHK-0006B "}}), "chk-0006b");
  // The underscore is dropped and six characters are kept: c, h, u, n, k, 3.
  EXPECT_EQ(chunk_ref(json{{"id", "chunk_3f2a"}}), "chk-chunk3");
  EXPECT_EQ(chunk_ref(json{{"id", "chunk_3f2a"}, {"ref", "chk-12x4"}}), "chk-chunk3");  // invalid: the fallback
  EXPECT_EQ(chunk_ref(json{{"id", "__"}}), "chk-000000");
  EXPECT_EQ(chunk_ref(json{{"id", "ABC-123456"}}), "chk-123456");  // upper case dropped
  EXPECT_EQ(root_chunk_ref(1), "chk-0001");
  EXPECT_EQ(root_chunk_ref(10000), "chk-10000");
  EXPECT_FALSE(parse_chunk_ref("chk-"));
  EXPECT_FALSE(parse_chunk_ref("chk-a"));
  EXPECT_EQ(parse_chunk_ref("chk-0012ab")->letters, "ab");

  std::vector<json> set = {chunk("id-6", "chk-0006", "1"), chunk("chk-0001", "chk-0007", "2")};
  // Comparing addresses shows that the element of the set is returned and not a copy.
  EXPECT_EQ(find_chunk(set, "CHK-0006"), &set[0]);
  EXPECT_EQ(find_chunk(set, " id-6 "), &set[0]);
  EXPECT_EQ(find_chunk(set, "ID-6"), nullptr);  // ids are exact
  EXPECT_EQ(find_chunk(set, ""), nullptr);
}

TEST(ChunkRefs, NextRootAndExtension) {
  std::vector<json> empty;
  EXPECT_EQ(next_root_chunk_ref(empty), "chk-0001");
  json root = chunk("r", "chk-0001", "1");
  std::vector<json> set = {root};
  EXPECT_EQ(next_extension_ref(set, root), "chk-0001a");
  // z is index 26, so the next is 27, "aa", although a to y are free.
  set.push_back(chunk("z", "chk-0001z", "2", "r"));
  EXPECT_EQ(next_extension_ref(set, root), "chk-0001aa");
  // The extension chk-0001z has letters and does not raise the root number.
  EXPECT_EQ(next_root_chunk_ref(set), "chk-0002");

  json three = chunk("three", "chk-0003", "1");
  std::vector<json> gaps = {three, chunk("a", "chk-0003a", "2", "three"), chunk("c", "chk-0003c", "3", "three")};
  EXPECT_EQ(next_extension_ref(gaps, three), "chk-0003d");  // gaps are not reused
  EXPECT_EQ(next_root_chunk_ref(gaps), "chk-0004");
}

TEST(ChunkRefs, BackfillFillsGapsAndRenumbersDuplicates) {
  // "new" has no reference, two roots share chk-0004, and "six-a" has letters without having a
  // parent.
  std::vector<json> set = {chunk("three", "chk-0003", "1"),       chunk("a", "chk-0003a", "2", "three"),
                           chunk("c", "chk-0003c", "3", "three"), chunk("new", "", "4", "three"),
                           chunk("four-1", "chk-0004", "5"),      chunk("four-2", "chk-0004", "6"),
                           chunk("six-a", "chk-0006a", "7")};
  int assigned = 0;
  std::vector<std::string> persisted;
  auto refs = refs_after_backfill(set, &assigned, &persisted);
  EXPECT_EQ(refs["new"], "chk-0003b");
  EXPECT_EQ(refs["a"], "chk-0003a");
  EXPECT_EQ(refs["c"], "chk-0003c");
  EXPECT_EQ(refs["four-1"], "chk-0004");
  EXPECT_EQ(refs["four-2"], "chk-0005");  // the later of the two is renumbered
  // After four-2 took 5 the highest is 5, so the next number is 6, which nobody holds: chk-0006a
  // is a different reference.
  EXPECT_EQ(refs["six-a"], "chk-0006");   // letters on a root give way to the next root number
  EXPECT_EQ(assigned, 3);
  // The two roots are written before "new", though "new" was created earlier, because extensions
  // wait for the roots.
  EXPECT_EQ(persisted, (std::vector<std::string>{"four-2=chk-0005", "six-a=chk-0006", "new=chk-0003b"}));

  // A second pass has nothing to do.
  EXPECT_EQ(refs_after_backfill(set, &assigned), refs);
  EXPECT_EQ(assigned, 0);
}

TEST(ChunkRefs, BackfillOrderDecidesWhoKeepsAReference) {
  // A chunk without a reference that sorts first takes chk-0001; the holder is given the next number.
  std::vector<json> set = {chunk("late", "chk-0001", "2"), chunk("early", "", "1")};
  auto refs = refs_after_backfill(set);
  EXPECT_EQ(refs["early"], "chk-0001");
  EXPECT_EQ(refs["late"], "chk-0002");

  // Factory chunks keep what they ship with (a reference, or none and the fallback) and hold their
  // numbers: user chunks are numbered around them, from chk-0001.
  struct Case {
    const char* what;
    std::vector<json> set;
    // The expected references by id after the backfill, factory chunks included.
    std::map<std::string, std::string> refs;
    // The answer of next_root_chunk_ref asked after the backfill, on the set as it was changed.
    std::string next_root;
  } cases[] = {
      {"factory without a reference",
       {chunk("u", "", "1"), chunk("ua", "", "2", "u"), chunk("tessaryn-f", "", "0", nullptr, "factory")},
       {{"u", "chk-0001"}, {"ua", "chk-0001a"}, {"tessaryn-f", "chk-tessar"}},
       "chk-0002"},
      {"factory with a reference",
       {chunk("f", "chk-9001", "0", nullptr, "factory"), chunk("u", "", "1")},
       {{"f", "chk-9001"}, {"u", "chk-0001"}},
       "chk-0002"},
      {"a user chunk on a factory number gives way",
       {chunk("f", "chk-0001", "0", nullptr, "factory"), chunk("u", "chk-0001", "1")},
       {{"f", "chk-0001"}, {"u", "chk-0002"}},
       "chk-0003"},
      {"the next root skips factory numbers",
       {chunk("f", "chk-0002", "0", nullptr, "factory"), chunk("u", "chk-0001", "1")},
       {{"f", "chk-0002"}, {"u", "chk-0001"}},
       "chk-0003"},
      {"only factory chunks", {chunk("f", "chk-9001", "0", nullptr, "factory")}, {{"f", "chk-9001"}}, "chk-0001"},
  };
  // Taken by non-const reference because the backfill writes into the case's own set.
  for (Case& c : cases) {
    std::vector<std::string> persisted;
    EXPECT_EQ(refs_after_backfill(c.set, nullptr, &persisted), c.refs) << c.what;
    for (const std::string& p : persisted)
      for (const json& f : c.set) {
        // No write may name a factory chunk; the part before '=' is the id that was written.
        if (f["source"] == "factory") {
          EXPECT_NE(p.substr(0, p.find('=')), f["id"]) << c.what << ": " << p;
        }
      }
    EXPECT_EQ(next_root_chunk_ref(c.set), c.next_root) << c.what;
  }

  // An extension whose parent is not in the set keeps what it has.
  std::vector<json> orphan = {chunk("o", "chk-0009b", "1", "gone")};
  // "gone" is not found, so the chunk is neither in a cycle nor a root, and the extension pass
  // skips it.
  EXPECT_EQ(refs_after_backfill(orphan)["o"], "chk-0009b");
}

TEST(ChunkRefs, ACycleInStoredDataIsNumberedAsRootsAndNeverGrows) {
  // a and b extend each other, while c hangs below a without being part of the cycle: the walk
  // from c goes round a and b until the step bound ends it.
  std::vector<json> set = {chunk("a", "chk-0001", "1", "b"), chunk("b", "chk-0001a", "2", "a"),
                           chunk("c", "", "3", "a")};
  auto first = refs_after_backfill(set);
  EXPECT_EQ(first["a"], "chk-0001");
  // As a root, b may not keep letters, so chk-0001a gives way to the number after a's.
  EXPECT_EQ(first["b"], "chk-0002");
  // b's old reference was never marked as used, so the first letter under a is free for c.
  EXPECT_EQ(first["c"], "chk-0001a");
  // Starts at -1, so the 0 expected below must come from a pass.
  int assigned = -1;
  // Repeated passes show that the first result is a fixed point and that no letters are added each
  // time.
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(refs_after_backfill(set, &assigned), first);
  EXPECT_EQ(assigned, 0);
}

TEST(ChunkRefs, BackfillStopsAtAFailedWrite) {
  std::vector<json> set = {chunk("x", "", "1"), chunk("y", "", "2")};
  int calls = 0;
  // The exception from `persist` has to come out of the backfill unchanged.
  EXPECT_THROW(backfill_chunk_refs(set,
                                   [&](json&, const std::string&) {
                                     ++calls;
                                     throw std::runtime_error("node said no");
                                   }),
               std::runtime_error);
  // Both records lack a reference; one call means that y was not tried after x failed.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zom::knowledge
