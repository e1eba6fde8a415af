/*
 * Receives multipart parts as a stream: begin_part chooses where the bytes of a part go, data
 * sends them there, and finish moves the collected results into the request. The choice stays in
 * into_ until the next begin_part, so data must follow a begin_part that returned true. A false
 * return leaves its cause in over_cap_, problems_ or write_error_, and finish turns the last two
 * into exceptions. The request is left untouched until the checks in finish have passed.
 */
#include "http/form_data.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "http/http_error.h"

namespace zom::http {

namespace fs = std::filesystem;

UploadFolder::UploadFolder(const fs::path& parent) : folder_(parent, "tessaryn-upload-") {}

int UploadFolder::create_file(fs::path& created) {
  // The name comes from a counter (part-1, then part-2), so the client's filename has no part in
  // the path.
  created = folder_.path() / ("part-" + std::to_string(++files_));
  // O_EXCL refuses a name that already exists and O_NOFOLLOW a symbolic link. On failure the
  // result is -1 and errno holds the reason, which begin_part reports.
  return ::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

FormReader::FormReader(const std::vector<FormPart>& parts, fs::path temp_parent, size_t cap)
    : parts_(parts), temp_parent_(std::move(temp_parent)), cap_(cap) {}

FormReader::~FormReader() { close_file(); }

const FormPart* FormReader::declared(const std::string& name) const {
  for (const auto& p : parts_)
    if (p.name == name) return &p;
  return nullptr;
}

void FormReader::problem(const std::string& field, const std::string& message) { problems_[field].push_back(message); }

void FormReader::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool FormReader::begin_part(const std::string& name, const std::string& filename, const std::string& content_type) {
  close_file();
  into_ = Into::Drop;
  current_ = name;
  // Names and types count towards the cap too, so parts without any bytes still use it up.
  received_ += name.size() + filename.size() + content_type.size();
  if (received_ > cap_) {
    over_cap_ = true;
    return false;
  }
  if (++part_count_ > kMaxFormParts) {
    problem("body", "Too many parts (at most " + std::to_string(kMaxFormParts) + ")");
    return false;
  }
  const FormPart* part = declared(name);
  if (!part) return true;  // not the route's: read and dropped
  if (!part->repeated_ && (files_.count(name) || values_.count(name))) {
    problem(name, "Only one value allowed");
    return false;
  }
  if (!part->file) {
    into_ = Into::Text;
    // Creates the entry at once, so a text part without bytes still counts as sent, both for the
    // duplicate check and for a required part.
    values_[name];
    return true;
  }
  if (!folder_) folder_ = std::make_shared<UploadFolder>(temp_parent_);
  UploadedFile f;
  f.filename = filename;
  f.content_type = content_type;
  fd_ = folder_->create_file(f.path);
  if (fd_ < 0) {
    write_error_ = std::string("cannot create ") + f.path.string() + ": " + std::strerror(errno);
    return false;
  }
  if (part->repeated_) {
    auto& list = file_lists_[name];
    list.push_back(std::move(f));
    // A later push_back may move the list's elements; the pointer holds because it is set again
    // for each file before anything is written.
    current_file_ = &list.back();
  } else {
    current_file_ = &(files_[name] = std::move(f));
  }
  into_ = Into::File;
  return true;
}

bool FormReader::data(const char* bytes, size_t size) {
  received_ += size;
  if (received_ > cap_) {
    over_cap_ = true;
    return false;
  }
  switch (into_) {
    case Into::Drop: return true;
    case Into::Text:
      text_bytes_ += size;
      if (text_bytes_ > kMaxFormTextBytes) {
        problem(current_, "Text values may hold " + std::to_string(kMaxFormTextBytes) + " bytes in all");
        return false;
      }
      values_[current_].append(bytes, size);
      return true;
    case Into::File:
      // write may take fewer bytes than asked: if 6 of 10 go through, the next round sends the
      // remaining 4. A call interrupted by a signal is repeated from the same place.
      for (size_t done = 0; done < size;) {
        ssize_t n = ::write(fd_, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          write_error_ = std::string("cannot write ") + current_file_->path.string() + ": " + std::strerror(errno);
          return false;
        }
        done += static_cast<size_t>(n);
      }
      current_file_->size += size;
      return true;
  }
  return true;
}

void FormReader::finish(Request& req, bool complete) {
  close_file();
  if (!write_error_.empty()) throw std::runtime_error("Upload not stored: " + write_error_);
  // Comes before the check of complete: a refused part stops the reading early, and the general
  // 400 would otherwise hide the field messages.
  if (!problems_.empty()) throw ValidationError(problems_);
  if (!complete) throw HttpError(400, "The multipart/form-data body could not be read");
  for (const auto& p : parts_)
    if (p.required_ && !files_.count(p.name) && !values_.count(p.name) && !file_lists_.count(p.name) &&
        !req.files.count(p.name) && !req.form_values.count(p.name) && !req.file_lists.count(p.name))
      problem(p.name, "Field required");
  if (!problems_.empty()) throw ValidationError(problems_);
  for (auto& [name, f] : files_) req.files[name] = std::move(f);
  for (auto& [name, list] : file_lists_) req.file_lists[name] = std::move(list);
  for (auto& [name, v] : values_) req.form_values[name] = std::move(v);
  // The folder is removed with its last owner, so the request must take it over along with the
  // files; otherwise they would vanish with this reader.
  req.upload_folder = std::move(folder_);
}

}  // namespace zom::http
