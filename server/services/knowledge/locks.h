// The locks of one context's knowledge writers (Services::knowledge_locks), each held across a read of
// the node's records and the write that follows it.
#pragma once

#include <mutex>

namespace zom::knowledge {

struct Locks {
  // The read of the chunk set, the numbering and the node write that stores the result, so that two
  // references are never computed alike and no change of a chunk's lists is lost.
  std::mutex chunks;
  // A note's attachment list read, changed and written back (upload, attachment delete, move,
  // promotion).
  std::mutex notes;
};

}  // namespace zom::knowledge
