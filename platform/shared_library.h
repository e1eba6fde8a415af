// Shared libraries opened on first use, once per process, and their functions looked up by name: the
// clients only some features need (PostgreSQL, MariaDB, curl, the image module) are not mapped at start.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace zom::shared_library {

// One function to look up: its exported name and where its address goes.
struct Function {
  const char* name;
  void** slot;
};

// Opens `file` (a name the dynamic loader searches, such as "libpq.so.5", or a path) and stores each
// function's address in its slot. Returns an empty string, or why the library cannot be used (the
// file cannot be loaded, a function is missing); then no slot is trusted. An opened library is never
// closed: its functions are used for the life of the process.
std::string open(const std::string& file, const std::vector<Function>& functions);

// A table of one library's functions, loaded by the first get() from any thread. `Table` is a struct
// whose members are declared by ZOM_SHARED_LIBRARY_TABLE.
template <class Table>
class Lazy {
 public:
  explicit Lazy(std::string file) : file_(std::move(file)) {}
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  // The table once the library and every function in it were found; nullptr otherwise (failure()
  // says why). Only the first call loads; later ones give the same answer.
  const Table* get() {
    std::call_once(once_, [this] { failure_ = open(file_, table_.functions()); });
    return failure_.empty() ? &table_ : nullptr;
  }
  // The table as get() gives it; when the library cannot be used, throws std::runtime_error
  // "<what>: <why>" (what names the feature that needs it: "Archives cannot be read or written").
  const Table& require(const std::string& what) {
    if (const Table* table = get()) return *table;
    throw std::runtime_error(what + ": " + failure_);
  }
  // Why get() gave nullptr; empty before the first get() and after a load that worked.
  const std::string& failure() const { return failure_; }
  const std::string& file() const { return file_; }

 private:
  std::string file_;
  std::once_flag once_;
  Table table_;
  std::string failure_;
};

}  // namespace zom::shared_library

// Declares a table's members from a list macro: LIST(X) names X(member, symbol) once per function,
// `symbol` being the declared C function (its header is included), `member` the pointer to it. A
// member name never repeats the symbol, so that a library's function-like macros (curl's type checks)
// do not rewrite calls through the table.
#define ZOM_SHARED_LIBRARY_MEMBER_(member, symbol) decltype(&::symbol) member = nullptr;
#define ZOM_SHARED_LIBRARY_ENTRY_(member, symbol) \
  ::zom::shared_library::Function{#symbol, reinterpret_cast<void**>(&this->member)},
#define ZOM_SHARED_LIBRARY_TABLE(LIST) \
  LIST(ZOM_SHARED_LIBRARY_MEMBER_)     \
  std::vector<::zom::shared_library::Function> functions() { return {LIST(ZOM_SHARED_LIBRARY_ENTRY_)}; }
