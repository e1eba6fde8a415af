// Capped JSON history files, written through the state-file writer (state_file.h) with the options the
// owner names, so the file is what state_file::write makes of its value:
// - HistoryFile: one array of rows, newest first, at most a set number of rows (the reconcile runs, the
//   finished remote installs, the local deploy history).
// - KeyedHistoryFile: an object of one array per key, each oldest first and capped on its own (the
//   health samples of every app).
//
// The object owns the lock of its file: every read and read-change-write of its rows is serialised by
// it. Make one per file and share it (the module that owns the file holds it); a second object for the
// same file would not share the lock.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "platform/state_file.h"

namespace zom::state_file {

class HistoryFile {
 public:
  struct Options {
    size_t max = 50;     // rows kept, the newest
    WriteOptions write;  // how the file is written (secret, keep_unreadable, ...)
    // Told the reason when the file exists but cannot be read or parsed (it then reads as no rows).
    std::function<void(const std::string& error)> unreadable;
  };

  HistoryFile(std::filesystem::path file, Options options) : file_(std::move(file)), options_(std::move(options)) {}
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;

  const std::filesystem::path& file() const { return file_; }
  size_t max() const { return options_.max; }

  // The rows, newest first. A missing file, one that cannot be read, or one that holds no array
  // reads as [].
  json rows() const;
  // Puts `row` first; the rows `replaced` answers true for go (the same identity); the oldest beyond
  // the cap go. Throws std::runtime_error when the write fails (the file is then as it was).
  void put_first(const json& row, const std::function<bool(const json&)>& replaced = {}) const;
  // put_first unless a row `same` answers true for is there already; answers whether it was put.
  bool put_first_unless(const json& row, const std::function<bool(const json&)>& same) const;
  // Offers the rows, newest first, to `change` until it answers true (it changed that row), then
  // writes them. Answers false, writing nothing, when none was changed. Throws like put_first.
  bool change_first(const std::function<bool(json&)>& change) const;
  // Takes out the rows `drop` answers true for and writes the others, also when none went (a file that
  // cannot be written is told, whatever it held). Answers how many went. Throws like put_first.
  size_t remove(const std::function<bool(const json&)>& drop) const;

 private:
  json rows_locked() const;
  void put_first_locked(json rows, const json& row, const std::function<bool(const json&)>& replaced) const;

  std::filesystem::path file_;
  Options options_;
  mutable std::mutex mu_;
};

class KeyedHistoryFile {
 public:
  struct Options {
    size_t max = 50;     // rows kept per key, the newest
    WriteOptions write;  // how the file is written
  };

  KeyedHistoryFile(std::filesystem::path file, Options options)
      : file_(std::move(file)), options_(std::move(options)) {}
  KeyedHistoryFile(const KeyedHistoryFile&) = delete;
  KeyedHistoryFile& operator=(const KeyedHistoryFile&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // The rows of `key`, oldest first; [] for a missing, unreadable or other-shaped file or key.
  json rows(const std::string& key) const;
  // Puts `row` last under `key` (the other keys as they are; a file that is no object starts empty) and
  // drops the key's oldest beyond the cap. Answers the row that was last before (null: none). Throws
  // std::runtime_error when the write fails (the file is then as it was).
  json append(const std::string& key, const json& row) const;

 private:
  std::filesystem::path file_;
  Options options_;
  mutable std::mutex mu_;
};

}  // namespace zom::state_file
