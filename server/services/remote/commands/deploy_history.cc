/*
 * Builds the commands that keep and read deploy records by combining words and combinators;
 * nothing is run here, and callers get a Command to render.
 */
#include "services/remote/commands/deploy_history.h"

#include "base/encoding.h"

namespace zom::remote::commands {

namespace {

std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string deploy_history_path(const std::string& app_root) {
  std::string root = without_trailing_slash(app_root);
  // Otherwise the root directory would give a path starting with two slashes.
  if (root == "/") root.clear();
  return root + "/" + kDeployHistoryFileName;
}

// Nothing adds a line break, so the line must bring its own, and an empty line throws in
// Word::bare. The append runs only if mkdir succeeds.
Command append_history_line(const std::string& app_root, const std::string& line) {
  std::string root = without_trailing_slash(app_root);
  return chain({
      Command{"mkdir", "-p", Word::path(root)},
      append_to(pipe({Command{"echo", Word::bare(auth::base64_encode(line))}, Command{"base64", "-d"}}),
                deploy_history_path(root)),
  });
}

Command print_file_or_marker(const std::string& path, const std::string& marker) {
  // The -- keeps cat from reading a path with a leading dash as an option.
  return if_then(bracket({"-f", Word(path)}), Command{"cat", "--", Word(path)}, Command{"echo", Word(marker)});
}

Command list_code_archives(const std::string& folder) {
  // The quotes inside the literals leave the star to find, not the shell.
  return sequence({Command{"find", Word::path(without_trailing_slash(folder)), "-maxdepth", "1", "-type", "f", "-name",
                           "'tessaryn-code-*.tar.gz'", "-printf", "'%s %T@ %f\\n'", "2>/dev/null"},
                   Command{"exit", "0"}});
}

Command list_rollback_archives(const std::string& install_dir) {
  return list_code_archives(without_trailing_slash(install_dir) + "/.tessaryn-rollback");
}

}  // namespace zom::remote::commands
