// One HTTP request as the router and handlers see it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <any>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zom::http {

using json = nlohmann::ordered_json;
struct Route;

// The values a JSON request body may hold unless its route names a budget of its own: a parsed value
// costs tens of bytes per value whatever its text, so the body cap alone does not bound the memory.
inline constexpr size_t kDefaultJsonValues = 200000;
class UploadFolder;

// A file part of a multipart/form-data body. The file is the request's own: it is removed when the
// request ends, so a handler that keeps it moves or copies it elsewhere.
struct UploadedFile {
  std::filesystem::path path;  // 0600, in a 0700 folder of this request
  std::string filename;        // as the client sent it: a name to sanitise, never a path to use
  std::string content_type;    // as the client sent it (may be empty)
  uintmax_t size = 0;
};

struct Request {
  std::string method;  // upper case; HEAD is answered by GET routes
  std::string path;    // decoded path, no query string
  std::string query_string;
  std::string client;              // the client's address: the peer's, or the one a trusted proxy forwarded
  std::string peer;                // the connection's remote address; empty for requests made in process
  bool via_trusted_proxy = false;  // the peer is one of the server's trusted proxies
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::multimap<std::string, std::string> query;             // decoded query values
  std::map<std::string, std::string> params;                 // path parameters
  const Route* route = nullptr;
  // The parts of a multipart/form-data body the route declared (see Route::multipart); the files of a
  // repeated part are in `file_lists`, in the order of the body.
  std::map<std::string, UploadedFile> files;
  std::map<std::string, std::vector<UploadedFile>> file_lists;
  std::map<std::string, std::string> form_values;
  std::shared_ptr<const UploadFolder> upload_folder;  // holds `files`; removed with the last copy of the request
  // Per-request values (the resolved current user, for instance).
  std::unordered_map<std::string, std::any> ctx;

  // The address the connection came from (the client's when no peer is recorded).
  const std::string& peer_address() const { return peer.empty() ? client : peer; }

  // The path with its query string, as logged before redaction.
  std::string target() const { return query_string.empty() ? path : path + "?" + query_string; }

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  std::optional<std::string> query_value(const std::string& name) const;
  std::optional<std::string> cookie(const std::string& name) const;
  const std::string& param(const std::string& name) const;
  // A file part by name; nullptr when the client did not send it.
  const UploadedFile* file(const std::string& name) const;
  // The files of a repeated file part (FormPart::repeated), in the order of the body; empty when none came.
  const std::vector<UploadedFile>& files_named(const std::string& name) const;
  // A text part by name.
  std::optional<std::string> form(const std::string& name) const;

  // The body parsed as JSON; 422 "body" problem when it does not parse, 413 when it holds more values
  // or string bytes than the route's JSON budget (Route::json_budget).
  json json_body() const;
  // The body checked against the route's declared schema (defaults filled in).
  json valid_body() const;
  // The query values checked against the route's declared query fields: name -> typed value.
  json valid_query() const;
};

// Whether a Content-Type value is application/json (parameters such as charset allowed).
bool is_json_media_type(std::string_view content_type);

// A JSON body is taken as application/json only: a browser sends any other type cross-site without a
// preflight. Throws 415 when the request names another type, or names none while it has a body.
void require_json_content_type(const Request& req, bool has_body);

// Whether an Accept-Encoding value allows `coding` ("br", "gzip"): named, or "*", with a q-value above 0.
bool accepts_encoding(std::string_view accept_encoding, std::string_view coding);

}  // namespace zom::http
