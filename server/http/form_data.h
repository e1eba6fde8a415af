// Reading the parts of a multipart/form-data body into a request: files are streamed to 0600 files in
// a 0700 folder of the request's own, text values are kept in memory up to a cap.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http/request.h"
#include "http/schema.h"
#include "platform/temp_folder.h"

namespace zom::http {

// All text values of one body together may hold this many bytes.
inline constexpr size_t kMaxFormTextBytes = size_t{1} << 20;
// A body may have this many parts, undeclared ones included.
inline constexpr size_t kMaxFormParts = 1000;

// A fresh 0700 folder under `parent` for one request's files; removed, with everything in it, with
// this object.
class UploadFolder {
 public:
  explicit UploadFolder(const std::filesystem::path& parent);  // throws std::runtime_error

  const std::filesystem::path& path() const { return folder_.path(); }
  // Creates a new 0600 file in the folder and opens it for writing; returns its descriptor.
  int create_file(std::filesystem::path& created);

 private:
  app_paths::TempFolder folder_;
  size_t files_ = 0;
};

// Takes the parts of one body as the connection layer reports them, for the parts a route declared.
// Parts the route did not declare are read and dropped.
class FormReader {
 public:
  // `temp_parent`: where the request's folder goes (created with the first file part); `cap`: the
  // route's body cap, counted over the parts' bytes and headers.
  FormReader(const std::vector<FormPart>& parts, std::filesystem::path temp_parent, size_t cap);
  ~FormReader();
  FormReader(const FormReader&) = delete;
  FormReader& operator=(const FormReader&) = delete;

  // The start of a part; false stops reading (a problem was recorded, or the cap was passed).
  bool begin_part(const std::string& name, const std::string& filename, const std::string& content_type);
  // Bytes of the current part; false stops reading.
  bool data(const char* bytes, size_t size);

  bool over_cap() const { return over_cap_; }

  // Hands what was read to `req` (files, their folder, text values); `complete`: the body was read to
  // its end. Throws std::runtime_error when a file could not be written, ValidationError for parts
  // refused while reading, HttpError 400 for a body that ended early or was malformed, and
  // ValidationError "Field required" for required parts that are missing.
  void finish(Request& req, bool complete);

 private:
  const FormPart* declared(const std::string& name) const;
  void close_file();
  void problem(const std::string& field, const std::string& message);

  const std::vector<FormPart>& parts_;
  std::filesystem::path temp_parent_;
  size_t cap_;
  size_t received_ = 0;
  size_t text_bytes_ = 0;
  size_t part_count_ = 0;
  bool over_cap_ = false;
  std::string write_error_;
  json problems_ = json::object();

  std::shared_ptr<UploadFolder> folder_;
  std::map<std::string, UploadedFile> files_;
  std::map<std::string, std::vector<UploadedFile>> file_lists_;  // repeated parts
  UploadedFile* current_file_ = nullptr;                         // the file being written
  std::map<std::string, std::string> values_;
  // The part being read.
  enum class Into { Drop, File, Text } into_ = Into::Drop;
  std::string current_;
  int fd_ = -1;
};

}  // namespace zom::http
