/*
 * Finds the product's source tree, works out the version it stands for and packs it into a
 * temporary gzip tar archive. repo_root picks the folder from the settings or the program's
 * location, and source_tree_at decides its form by where the marker file lies and throws when it
 * is no tree. The resulting SourceTree translates between paths on disk and archive paths, so the
 * version lookup and the packer need not repeat the layout rules. pack_source_tree then applies
 * the exclusion rules, adds the generated files and returns a PackedSource that owns the temporary
 * folder.
 */
#include "services/server_edition/source_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/environment.h"
#include "base/file_text.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/version.h"
#include "platform/app_paths.h"
#include "services/archive/folder_archive.h"
#include "services/archive/stays_here.h"

namespace zom::server_edition {

namespace fs = std::filesystem;

namespace {

// Relative to the product folder: directly below the root of a checkout, below app/ in an install.
constexpr const char* kCheckoutMarker = "server/app/main.cc";

// The error_code overload does not throw: a missing or unreadable path simply counts as no file.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The non-empty components of a path written with "/".
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  for (auto& part : str::split(path, '/')) {
    // Dropping empty parts makes "app//x/" and "/app/x" the same path. Parts such as ".." are kept
    // as they are.
    if (!part.empty()) out.push_back(std::move(part));
  }
  return out;
}

// The Dockerfiles of the bundle whose build context the installer gets an ignore file for.
constexpr const char* kDockerfiles[] = {"Dockerfile.backend", "Dockerfile.web"};

// The configured folders of this backend (data, deploy data, logs) wherever they lie inside `folder`.
archive::StaysHere private_folders_below(const fs::path& folder, const Paths& own) {
  return archive::StaysHere::below(folder, {own.data, own.deploy_data, own.logs});
}

// Leaves out links, special files and what the rule excludes, counting each entry left out.
archive::Exclusions exclusions_for(const fs::path& folder, const Paths& own, const std::string& top,
                                   std::uint64_t* skipped, std::function<bool(const std::string&)> outside = {},
                                   std::function<bool(const std::string&, bool)> also = {}) {
  // The callback stores the bare pointer `skipped`, so the counter must outlive the archive run
  // that uses these exclusions.
  archive::Exclusions ex;
  archive::StaysHere configured = private_folders_below(folder, own);
  ex.custom = [top, skipped, outside, also, configured](const std::string& relative, bool is_folder) {
    // Tested before the rules and not counted: such an entry is packed elsewhere or replaced, so
    // it must not show up as left out.
    if (outside && outside(relative)) return true;  // not part of this top folder at all
    // The bundle rules work on archive paths such as "app/server/x", while the configured folders
    // are matched by the path relative to `folder`. bundle_excludes asks stays_here as for a file,
    // so the second call passes the entry's real kind.
    const std::string path = top + "/" + relative;
    if (bundle_excludes(path) || archive::stays_here(path, is_folder) || configured.leaves_out(relative, is_folder) ||
        (also && also(path, is_folder))) {
      ++*skipped;
      return true;
    }
    return false;
  };
  return ex;
}

}  // namespace

// In a checkout the root itself plays the part of app/, so install/ and VERSION lie inside this
// folder there; pack_source_tree has to cut them out.
fs::path SourceTree::app_folder() const { return form == TreeForm::kRepository ? root : root / "app"; }

// "app/server/x" is <root>/server/x in a checkout and <root>/app/server/x in an install. A path
// that does not begin with app is taken below the root in both forms, and an empty path is the
// root itself.
fs::path SourceTree::top(const std::string& archive_path) const {
  std::vector<std::string> parts = components(archive_path);
  if (parts.empty()) return root;
  if (parts[0] == "app") {
    fs::path p = app_folder();
    // Starts at 1 because app_folder() already stands for the leading "app".
    for (size_t i = 1; i < parts.size(); ++i) p /= parts[i];
    return p;
  }
  fs::path p = root;
  for (const auto& part : parts) p /= part;
  return p;
}

// Works on the text alone and does not look at the disk. In a checkout "server//x" becomes
// "app/server/x"; in an install "data/x" has no archive path.
std::optional<std::string> SourceTree::archive_path_of(const std::string& relative) const {
  std::vector<std::string> parts = components(relative);
  if (parts.empty()) return std::nullopt;
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : "/") + p;
  // Must come before the form is considered, or a checkout's install/ would turn into
  // app/install/. VERSION has to be the whole path, so "VERSION/x" does not match.
  if (parts[0] == "install" || joined == "VERSION") return joined;
  if (form == TreeForm::kRepository) return "app/" + joined;
  if (parts[0] == "app") return joined;
  return std::nullopt;
}

fs::path repo_root(const Environment& env, const fs::path& backend_root, const fs::path& home) {
  // A configured folder is returned without checking that it exists or holds a tree;
  // source_tree_at does that. lexically_normal folds ".." in the text and does not follow links.
  if (!env.repo_root.empty()) return fs::absolute(app_paths::expand_user(env.repo_root, home)).lexically_normal();
  // An installed desktop bundle carries the source tree beside its backend folder (<install>/source).
  fs::path bundled = backend_root.parent_path() / "source";
  // Both the marker and install/ are required, so an incomplete source/ folder falls through to
  // the checkout.
  if (is_file(bundled / kCheckoutMarker) && is_folder(bundled / "install")) return bundled;
  return program_tree_root(backend_root);
}

fs::path program_tree_root(const fs::path& backend_root) {
  fs::path checkout = version::repository_root(backend_root);
  // With the program in /opt/t/app and a folder /opt/t/install, the answer is /opt/t. A checkout
  // that merely happens to be named app, with no install/ beside it, stays its own root.
  if (checkout.filename() == "app" && is_folder(checkout.parent_path() / "install")) return checkout.parent_path();
  return checkout;
}

SourceTree source_tree_at(const fs::path& root) {
  SourceTree tree;
  tree.root = root;
  // The checkout form is tried first, so a root that holds both markers counts as a repository.
  if (is_file(root / kCheckoutMarker)) {
    tree.form = TreeForm::kRepository;
  } else if (is_file(root / "app" / kCheckoutMarker)) {
    tree.form = TreeForm::kInstall;
  } else {
    throw SourceTreeError("Tessaryn repo root missing app/ directory: " + root.string());
  }
  // Checked after the form, so a folder lacking both parts reports the missing app/.
  if (!is_folder(root / "install"))
    throw SourceTreeError("Tessaryn repo root missing install/ directory: " + root.string());
  return tree;
}

SourceTree locate_source_tree(const Environment& env, const fs::path& backend_root, const fs::path& home) {
  return source_tree_at(repo_root(env, backend_root, home));
}

bool bundle_excludes(const std::string& archive_path) {
  if (archive::stays_here(archive_path, false)) return true;
  // Build output is matched at the second component below app alone: "app/build/x" is left out,
  // while "app/shell/ui/dist/index.html" and "install/build/x" pass this test.
  std::vector<std::string> parts = components(archive_path);
  // The checkout's own build output.
  return parts.size() >= 2 && parts[0] == "app" && (parts[1] == "dist" || parts[1] == "build" || parts[1] == ".deps");
}

std::string read_version_file(const fs::path& file) {
  auto text = file_text::read(file);
  // A missing file and one with nothing but blank lines both give "", which lets the callers move
  // on to their next source.
  if (!text) return "";
  for (const auto& line : version::body_lines(*text)) {
    std::string v = str::trim(line);
    if (!v.empty()) return v;
  }
  return "";
}

std::string bundle_version_line(const SourceTree& tree, const std::string& app_version) {
  // Both names are looked up from the tree's root in either form, so an install's
  // app/notes/version.md is not consulted. The tree's files come before `app_version` here, the
  // reverse of local_product_version.
  for (const char* file : {"notes/version.md", "VERSION"}) {
    std::string v = read_version_file(tree.top(file));
    if (!v.empty()) return v;
  }
  std::string v = str::trim(app_version);
  return v.empty() ? "0.0.0" : v;
}

std::string local_product_version(const std::optional<SourceTree>& tree, const std::string& app_version,
                                  const fs::path& backend_root) {
  // The setting wins here: with 1.9.0 in notes/version.md and "2.0.0" set, the answer is 2.0.0,
  // while bundle_version_line gives 1.9.0.
  std::string v = str::trim(app_version);
  if (!v.empty()) return v;
  if (tree) {
    for (const char* file : {"notes/version.md", "VERSION"}) {
      v = read_version_file(tree->top(file));
      if (!v.empty()) return v;
    }
  }
  v = read_version_file(backend_root / "VERSION");
  return v.empty() ? "1.2.0" : v;
}

std::optional<fs::path> bundled_install_script(const Environment& env, const fs::path& backend_root,
                                               const fs::path& home) {
  // A configured path is final: when it is no file the result is none, with no fallback to the
  // tree.
  if (!env.install_sh_path.empty()) {
    fs::path p = fs::absolute(app_paths::expand_user(env.install_sh_path, home));
    if (is_file(p)) return p;
    return std::nullopt;
  }
  // Uses repo_root rather than locate_source_tree, so a folder that is no full tree gives none
  // instead of an exception.
  fs::path p = repo_root(env, backend_root, home) / "install" / "install.sh";
  if (is_file(p)) return p;
  return std::nullopt;
}

PackedSource::PackedSource(PackedSource&& other) noexcept { *this = std::move(other); }

PackedSource& PackedSource::operator=(PackedSource&& other) noexcept {
  if (this != &other) {
    this->~PackedSource();
    folder = std::move(other.folder);
    archive = std::move(other.archive);
    files_packed = other.files_packed;
    skipped = other.skipped;
    bytes = other.bytes;
    // Ownership has moved. Without this the other object's destructor could still remove the
    // folder now held here.
    other.folder.clear();
  }
  return *this;
}

PackedSource::~PackedSource() {
  // An empty folder means the object owns nothing, as after default construction or a move.
  if (folder.empty()) return;
  std::error_code ec;
  // Removal is best effort; the error code keeps a failure from throwing out of the destructor.
  fs::remove_all(folder, ec);
  folder.clear();
}

PackedSource pack_source_tree(const SourceTree& tree, const std::string& version_line, const Paths& own,
                              const std::function<bool(const std::string&, bool)>& also_leave_out) {
  // Both folders are checked before anything is created, so a tree that changed since it was
  // located fails without leaving files.
  if (!is_folder(tree.app_folder()))
    throw SourceTreeError("Tessaryn repo root missing app/ directory: " + tree.root.string());
  if (!is_folder(tree.root / "install")) {
    throw SourceTreeError("Tessaryn repo root missing install/ directory: " + tree.root.string());
  }
  PackedSource out;
  // The error is not examined here: if the folder could not be made, mkdtemp below fails and
  // reports it.
  std::error_code made;
  app_paths::create_private_dirs(own.temp, made);
  std::string pattern = (own.temp / "tessaryn-remote-src-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, which is why it needs the string's own buffer.
  // The folder it makes is open to its owner alone.
  if (!::mkdtemp(pattern.data())) throw SourceTreeError("Cannot create a temporary folder for the source archive");
  // From here `out` owns the folder, so any later throw removes it together with what was written.
  out.folder = pattern;
  out.archive = out.folder / "tessaryn-source.tar.gz";
  fs::path version_file = out.folder / "VERSION";
  {
    // The block closes the stream, so the text is on disk before the archive writer reads it; the
    // ignore text below is handled the same way.
    std::ofstream f(version_file, std::ios::binary | std::ios::trunc);
    f << version_line << "\n";
    if (!f) throw SourceTreeError("Cannot write " + version_file.string());
  }

  archive::FolderArchiveOptions o;
  o.top_name = "app";
  o.folder_entries = false;
  o.keep_links = false;
  // A checkout's own install/ and VERSION are top-level members of their own, not app/ ones.
  std::function<bool(const std::string&)> outside;
  if (tree.form == TreeForm::kRepository) {
    outside = [](const std::string& relative) {
      // The slash in "install/" matters: "installer/x" stays part of app/.
      return relative == "VERSION" || relative == "install" || relative.rfind("install/", 0) == 0;
    };
  }
  // Both exclusion sets add to the same out.skipped, so the total covers app/ and install/.
  o.exclude = exclusions_for(tree.app_folder(), own, "app", &out.skipped, outside, also_leave_out);
  // The installer's own ignore files of the image build contexts replace any the tree holds.
  auto ignore_file = [](const std::string& relative) {
    for (const char* d : kDockerfiles)
      if (relative == std::string(d) + ".dockerignore") return true;
    return false;
  };
  // ignore_file is passed as the `outside` test, so the tree's own versions of these ignore files
  // are dropped without being counted.
  o.more_folders.push_back(
      {tree.root / "install", "install",
       exclusions_for(tree.root / "install", own, "install", &out.skipped, ignore_file, also_leave_out)});
  // The member's text is `version_line`; the tree's own VERSION file is not what gets packed.
  o.extra_files.emplace_back("VERSION", version_file);
  const fs::path ignore_text = out.folder / "dockerignore";
  {
    std::ofstream f(ignore_text, std::ios::binary | std::ios::trunc);
    f << archive::dockerignore_text();
    if (!f) throw SourceTreeError("Cannot write " + ignore_text.string());
  }
  // An ignore file is added just for a Dockerfile that is present; both names share the one
  // generated text.
  for (const char* d : kDockerfiles)
    if (is_file(tree.root / "install" / d))
      o.extra_files.emplace_back(std::string("install/") + d + ".dockerignore", ignore_text);
  try {
    archive::FolderArchiveStats stats = archive::write_folder_archive(tree.app_folder(), out.archive, o);
    out.files_packed = stats.members;
    out.bytes = stats.bytes;
  } catch (const std::runtime_error& e) {
    throw SourceTreeError(e.what());
  }
  auto& logger = log::named<"zom.server_edition.source_tree">();
  logger->info(
      "Remote install source tarball: {} files packed, {} left out (settings, keys, data, logs, databases, "
      "dependencies and build output stay on this machine)",
      out.files_packed, out.skipped);
  // The caller must keep the returned object for as long as it reads the archive, since the folder
  // goes with it.
  return out;
}

}  // namespace zom::server_edition
