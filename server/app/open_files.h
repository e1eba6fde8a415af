// The process's limit of open files, raised at start-up.
#pragma once

namespace zom::open_files {

// Raises the soft limit of open files (RLIMIT_NOFILE) to the hard limit: the usual soft limit of
// 1024 is reached by a few hundred users' databases, uploads and connections at once. Logs what it
// did; a failure leaves the limit as it was.
void raise_soft_limit();

}  // namespace zom::open_files
