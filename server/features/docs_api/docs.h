// A project's documentation folder: where it is, which paths inside it a request may name, the
// listing walk, and the names and titles of created documents.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace zom::docs_api {

using json = nlohmann::ordered_json;

struct DocsFolder {
  std::filesystem::path project;  // resolved
  std::filesystem::path docs;     // resolved; inside the project folder or the folder itself
  bool project_exists = false;
};

// `docs_dir` below the project folder ("~" expanded to `home`, links followed); 400 "Invalid path" when
// it leads out of the project folder.
DocsFolder docs_folder(const std::string& project_folder, const std::string& docs_dir,
                       const std::filesystem::path& home);

// A path named by a request, inside the docs folder (links followed; the folder itself counts);
// nullopt when it leads out.
std::optional<std::filesystem::path> inside_docs(const DocsFolder& f, const std::string& relative);

// The path relative to the docs folder, "/" between components.
std::string relative_to_docs(const DocsFolder& f, const std::filesystem::path& resolved);

// The characters < > : " | ? * removed, white space trimmed; slashes stay.
std::string clean_name(const std::string& name);

// The title of a created document: the file name without its extension, "-" and "_" as blanks,
// every letter that starts the text or follows a non-letter upper case, every other lower case.
std::string title_of(const std::string& file_name);

// The listing walk: {docs, folders}. Ignored folders (".git", ".venv", "dist", "build",
// "__pycache__", "node_modules", any name starting with ".") are not entered, links to folders are
// not followed; files with a document extension (.md, .mdx, .rst, .txt, any case) are listed.
json list_docs(const std::filesystem::path& docs);

}  // namespace zom::docs_api
