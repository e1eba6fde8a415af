#include "services/archive/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <ctime>
#include <stdexcept>

namespace zom::archive {

namespace {

la_ssize_t append_out(::archive*, void* user, const void* buf, size_t n) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

[[noreturn]] void fail(::archive* a, const char* what) {
  const char* msg = a ? archive_error_string(a) : nullptr;
  throw std::runtime_error(std::string(what) + (msg ? std::string(": ") + msg : std::string()));
}

}  // namespace

ZipWriter::ZipWriter() {
  a_ = archive_write_new();
  if (!a_) throw std::runtime_error("archive_write_new failed");
  if (archive_write_set_format_zip(a_) != ARCHIVE_OK || archive_write_zip_set_compression_deflate(a_) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
      archive_write_open2(a_, &out_, nullptr, append_out, nullptr, nullptr) != ARCHIVE_OK) {
    std::string msg = archive_error_string(a_) ? archive_error_string(a_) : "unknown error";
    archive_write_free(a_);
    a_ = nullptr;
    throw std::runtime_error("Could not start a zip archive: " + msg);
  }
}

ZipWriter::~ZipWriter() {
  if (a_) archive_write_free(a_);
}

void ZipWriter::add(const std::string& name, std::string_view data) {
  if (finished_) throw std::logic_error("zip archive already finished");
  archive_entry* e = archive_entry_new();
  if (!e) throw std::runtime_error("archive_entry_new failed");
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_entry_set_mtime(e, std::time(nullptr), 0);
  if (archive_write_header(a_, e) != ARCHIVE_OK) {
    archive_entry_free(e);
    fail(a_, "Could not add a zip member");
  }
  archive_entry_free(e);
  size_t done = 0;
  while (done < data.size()) {
    la_ssize_t n = archive_write_data(a_, data.data() + done, data.size() - done);
    if (n <= 0) fail(a_, "Could not write a zip member");
    done += static_cast<size_t>(n);
  }
  if (archive_write_finish_entry(a_) != ARCHIVE_OK) fail(a_, "Could not finish a zip member");
  ++count_;
}

std::string ZipWriter::finish() {
  if (!finished_) {
    finished_ = true;
    if (archive_write_close(a_) != ARCHIVE_OK) fail(a_, "Could not close the zip archive");
  }
  return std::move(out_);
}

std::string unique_member_name(const std::string& name, std::set<std::string>& used) {
  if (used.insert(name).second) return name;
  auto dot = name.rfind('.');
  // A leading dot (".env") is part of the stem, not an extension.
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  std::string ext = (dot == std::string::npos || dot == 0) ? "" : name.substr(dot);
  for (size_t i = 1;; ++i) {
    std::string candidate = stem + "_" + std::to_string(i) + ext;
    if (used.insert(candidate).second) return candidate;
  }
}

}  // namespace zom::archive
