// The /api/docs routes: browse, read, create, edit and delete the documents of a project's docs folder
// (`docs` inside the project folder by default). Every route is a POST whose body names the project
// folder itself. Open in local mode; self-host: an administrator, on a folder that passes the
// project-folder rule of the allowed roots.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "auth/instance_mode.h"
#include "base/local_time.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "features/docs_api/docs.h"
#include "http/http_error.h"
#include "services/feature_module.h"
#include "services/projects/allowed_roots.h"
#include "services/user_files/user_files.h"

namespace zom::docs_api {

namespace {

namespace fs = std::filesystem;

// Reaches every path-like field through path_field, so the schemas refuse a longer value before a
// handler sees it.
constexpr size_t kMaxPathChars = 4096;
// 16 times 1,048,576, so 16,777,216 characters; save and create share the limit.
constexpr size_t kMaxContentChars = 16u << 20;

// The docs folder of the body, after the self-host rule on the project folder for the caller's
// organisation (the routes admit administrators only).
DocsFolder folder_of(Services& s, http::Request& req, const json& body) {
  // The project folder is checked before docs_folder resolves anything below it. A reason returned
  // by path_refusal becomes a 403 with that text, and no route work has run by then.
  std::string project = body.value("project_folder", "");
  if (auto why = projects::path_refusal(s, project, s.auth.tenant(req),
                                        {.what = "Project folder", .project_folder = true, .administrator = true}))
    throw http::HttpError::forbidden(*why);
  return docs_folder(project, body.value("docs_dir", "docs"), s.paths.home);
}

// Runs a route's work and answers its JSON; its refusals answer in the docs routes' envelope
// ({status: "error", message}), failures of the file system there too, 500 with their text.
template <class Work>
http::Response answer(Services& s, http::Request& req, Work work) {
  try {
    // Validation and the folder rule run inside the try as well, so a file system failure while
    // the docs folder is resolved is answered like one raised by the work itself. Refusals thrown
    // as HttpError pass through with their own status.
    const json& body = req.valid_body();
    DocsFolder f = folder_of(s, req, body);
    return http::Response::json_body(work(f, body));
  } catch (const user_files::UserFileWriteError& e) {
    throw http::HttpError::internal(e.what());
  } catch (const fs::filesystem_error& e) {
    throw http::HttpError::internal(e.what());
  }
}

// Writes may start in a project whose docs folder is not there yet: it is made first.
void ensure_docs(const DocsFolder& f) {
  std::error_code ec;
  // Nothing is made when the project folder itself is missing; a mistyped project must not bring a
  // new tree into being. The error_code overload turns a failed look-up into false instead of an
  // exception.
  if (fs::is_directory(f.docs, ec) || !f.project_exists) return;
  // Both paths are resolved, so plain text comparison gives the part to create: /w/shop and
  // /w/shop/docs yield "docs".
  user_files::create_user_folder(f.project, f.docs.lexically_relative(f.project));
}

bool is_regular(const fs::path& p) {
  // stat follows links, so a link to a regular file passes, while folders, devices and paths that
  // cannot be examined do not.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_here(const fs::path& p) {
  // lstat looks at the entry itself, so a link whose target is gone still counts as a taken name.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

http::Response list(Services& s, http::Request& req) {
  return answer(s, req, [](const DocsFolder& f, const json& body) {
    std::error_code ec;
    json out = {{"status", "ok"}};
    // A docs folder that is missing, or is really a file, takes this branch and gets two empty
    // lists instead of an error.
    if (!fs::is_directory(f.docs, ec)) {
      if (f.project_exists) {
        // Caught here and not left to answer(), which would turn a failed creation into a 500. A
        // read-only project can therefore still be listed.
        try {
          user_files::create_user_folder(f.project, f.docs.lexically_relative(f.project));
        } catch (const std::exception&) {
          // the listing answers empty lists either way
        }
      }
      out["docs"] = json::array();
      out["folders"] = json::array();
    } else {
      json found = list_docs(f.docs);
      out["docs"] = found["docs"];
      out["folders"] = found["folders"];
    }
    // Echoes the folder as the caller sent it, not the resolved path, so "docs/b" comes back as
    // "docs/b".
    out["docs_dir"] = body.value("docs_dir", "docs");
    return out;
  });
}

http::Response read(Services& s, http::Request& req) {
  return answer(s, req, [](const DocsFolder& f, const json& body) {
    auto file = inside_docs(f, body.value("file_path", ""));
    // A path that leads out and a file that does not exist get the same 404, so the answer does
    // not tell which it was. Folders end here too.
    if (!file || !is_regular(*file)) throw http::HttpError::not_found("File not found");
    std::ifstream in(*file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A failed open sets the fail bit without the end-of-file bit, and that combination is what
    // this test catches; bytes is merely empty then.
    if (!in.good() && !in.eof())
      throw http::HttpError::internal("Cannot read " + file->string() + ": " + std::strerror(errno));
    // The JSON library refuses to serialise invalid UTF-8, so the bytes are repaired first: a
    // stray 0xFF is sent as U+FFFD. The file on disk stays as it was.
    return json{{"status", "ok"},
                {"content", utf8::repaired(bytes)},
                {"path", relative_to_docs(f, *file)},
                {"name", file->filename().string()}};
  });
}

http::Response save(Services& s, http::Request& req) {
  return answer(s, req, [](const DocsFolder& f, const json& body) {
    // Has to come before the write, which takes the docs folder as its base.
    ensure_docs(f);
    std::string relative = body.value("file_path", "");
    auto file = inside_docs(f, relative);
    // inside_docs accepts the docs folder itself, as for an empty path or ".", and that cannot be
    // written as a file.
    if (!file || *file == f.docs) throw http::HttpError::invalid("Invalid path");
    std::string content = body.value("content", "");
    // The callback ignores the previous text, so a save replaces the whole document and the last
    // writer wins. It gets the relative path, not the resolved one, and also makes a new document
    // along with its missing parent folders.
    user_files::update_user_text(f.docs, relative, [&](const std::optional<std::string>&) { return content; });
    return json{
        {"status", "ok"}, {"path", relative_to_docs(f, *file)}, {"modified", local_time::iso(local_time::now_local())}};
  });
}

http::Response create(Services& s, http::Request& req) {
  return answer(s, req, [](const DocsFolder& f, const json& body) {
    ensure_docs(f);
    std::string name = clean_name(body.value("file_path", ""));
    // The suffix is added before the path is resolved, so the checks below see the final name. Any
    // other extension is kept as part of the name: "notes.rst" becomes "notes.rst.md".
    if (!str::ends_with(name, ".md") && !str::ends_with(name, ".txt")) name += ".md";
    auto file = inside_docs(f, name);
    if (!file || *file == f.docs) throw http::HttpError::invalid("Invalid path");
    if (exists_here(*file)) throw http::HttpError::invalid("File already exists");
    std::string content = body.value("content", "");
    // An empty content sent on purpose is treated like an absent one: "getting-started.md" starts
    // as "# Getting Started" and a blank line.
    if (content.empty()) content = "# " + title_of(file->filename().string()) + "\n\n";
    // A false result gives the same refusal as the check above, which covers a name taken between
    // the two steps.
    if (!user_files::create_user_file(f.docs, name, content)) throw http::HttpError::invalid("File already exists");
    return json{{"status", "ok"}, {"path", relative_to_docs(f, *file)}, {"name", file->filename().string()}};
  });
}

http::Response create_folder(Services& s, http::Request& req) {
  return answer(s, req, [](const DocsFolder& f, const json& body) {
    ensure_docs(f);
    std::string name = clean_name(body.value("folder_name", ""));
    auto folder = inside_docs(f, name);
    if (!folder) throw http::HttpError::invalid("Invalid path");
    // An empty name resolves to the docs folder itself, so it is answered as an existing folder.
    // Slashes survive clean_name, so "drafts/2026" makes nested folders in one call.
    if (exists_here(*folder) || !user_files::create_user_folder(f.docs, name))
      throw http::HttpError::invalid("Folder already exists");
    return json{{"status", "ok"}, {"folder", relative_to_docs(f, *folder)}};
  });
}

http::Response remove(Services& s, http::Request& req) {
  return answer(s, req, [](const DocsFolder& f, const json& body) {
    auto file = inside_docs(f, body.value("file_path", ""));
    // Only regular files can be deleted; a folder gets the same 404 as a missing path. ensure_docs
    // is not called, since there is nothing to delete in a folder that was just made.
    if (!file || !is_regular(*file)) throw http::HttpError::not_found("File not found");
    if (::unlink(file->c_str()) != 0)
      throw http::HttpError::internal("Cannot delete " + file->string() + ": " + std::strerror(errno));
    return json{{"status", "ok"}};
  });
}

http::Field path_field(const char* name) { return http::str_field(name).max_len(kMaxPathChars); }

// Puts the two fields that folder_of reads in front of the route's own, so no route can be
// declared without them.
http::SchemaPtr schema(const char* name, std::vector<http::Field> more) {
  std::vector<http::Field> fields = {path_field("project_folder").required().describe("The project's folder"),
                                     path_field("docs_dir").def("docs").describe("The docs folder inside it")};
  for (auto& f : more) fields.push_back(std::move(f));
  return http::make_schema(name, std::move(fields));
}

// Keeps the access rule in one place; a route added without this wrapper would have neither the
// administrator check nor the error shape that clients of these routes expect.
http::Route& guarded(http::Route& r) {
  return r.tag("docs")
      .guarded(http::Scope::SelfHostAdmin)
      .refusals("Sign in required.", "Administrators only.")
      .errors_as(http::Envelope::Message,
                 {errors::Code::Invalid, errors::Code::Forbidden, errors::Code::NotFound, errors::Code::Internal});
}

void add_routes(http::Router& r, Services& s) {
  // The static schemas are built once, on the first call, and shared by later ones. Read and
  // delete use the same one because both take just a file path.
  static const http::SchemaPtr list_schema = schema("DocsListRequest", {});
  static const http::SchemaPtr file_schema =
      schema("DocsFileRequest", {path_field("file_path").required().describe("A path inside the docs folder")});
  // Content must be sent here, since a default of "" would let a forgotten field empty a document.
  // Creation can default it, because an empty text gets a heading.
  static const http::SchemaPtr save_schema =
      schema("DocsSaveRequest",
             {path_field("file_path").required(), http::str_field("content").required().max_len(kMaxContentChars)});
  static const http::SchemaPtr create_schema =
      schema("DocsCreateRequest",
             {path_field("file_path").required(), http::str_field("content").def("").max_len(kMaxContentChars)});
  static const http::SchemaPtr folder_schema =
      schema("DocsCreateFolderRequest", {path_field("folder_name").required()});
  guarded(r.post("/list", with(s, list))).body(list_schema).describe("The documents and folders of the docs folder");
  guarded(r.post("/read", with(s, read))).body(file_schema).describe("Read a document");
  guarded(r.post("/save", with(s, save))).body(save_schema).describe("Write a document");
  guarded(r.post("/create", with(s, create))).body(create_schema).describe("Create a document");
  guarded(r.post("/create-folder", with(s, create_folder))).body(folder_schema).describe("Create a folder");
  guarded(r.post("/delete", with(s, remove))).body(file_schema).describe("Delete a document");
}

}  // namespace

FeatureModule module() {
  return {.name = "docs_api", .prefix = "/api/docs", .order = router_order::project_docs, .add_routes = add_routes};
}

}  // namespace zom::docs_api
