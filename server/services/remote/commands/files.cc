/*
 * Builds the shell commands that install, print, overwrite and delete files; nothing runs here,
 * the caller gets a Command to render and execute. Paths pass through Word::path, which quotes
 * them and puts "./" before a leading dash, while plain literals such as "$rc" reach the shell
 * unquoted. Installing is the one operation with several dependent steps: stage, rename, clean up,
 * then exit with the saved status.
 */
#include "services/remote/commands/files.h"

#include <stdexcept>

namespace zom::remote::commands {

namespace {

// The empty check comes first because front() and back() need at least one character. "a:b"
// passes, "a:b:c" fails on the colon count and "user:" on its last character.
bool valid_owner(const std::string& owner) {
  if (owner.empty() || owner.front() == '-' || owner.front() == ':') return false;
  int colons = 0;
  for (char c : owner) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-' || c == ':';
    if (!ok) return false;
    if (c == ':') ++colons;
  }
  return colons <= 1 && owner.back() != ':';
}

}  // namespace

Command install_uploaded_file(const std::string& tmp, const std::string& dest, unsigned mode,
                              const std::optional<std::string>& owner, const std::string& staging_suffix) {
  Command install{"install", "-m", Word::octal(mode)};
  if (owner) {
    if (!valid_owner(*owner)) throw std::invalid_argument("Invalid file owner: " + *owner);
    auto colon = owner->find(':');
    // Without a colon, find returns npos and substr(0, npos) is the whole owner, so "deploy" gives
    // -o alone; "www-data:adm" gives -o www-data and -g adm.
    install.add({"-o", owner->substr(0, colon)});
    if (colon != std::string::npos) install.add({"-g", owner->substr(colon + 1)});
  }
  std::string stage = dest + staging_suffix;
  install.add({Word::path(tmp), Word::path(stage)});
  // The status must be saved right after the chain, since the rm that follows would overwrite $?.
  // The outer sequence goes on after a failed install, which is how both the temporary and the
  // staging file get removed.
  return sequence({
      chain({Command{"umask", "077"}, install, Command{"mv", "-f", Word::path(stage), Word::path(dest)}}),
      Command{"rc=$?"},
      Command{"rm", "-f", Word::path(tmp), Word::path(stage)},
      Command{"exit", "$rc"},
  });
}

Command print_file(const std::string& path) { return Command{"cat", "--", Word::path(path)}; }

Command write_input_to(const std::string& path) { return write_to(Command{"cat"}, path); }

Command remove_file(const std::string& path) { return Command{"rm", "-f", Word::path(path)}; }

Command empty_folder(const std::string& folder) {
  // -mindepth 1 spares the folder itself, and -maxdepth 1 hands over its direct entries alone, as
  // rm -rf descends into them anyway.
  return Command{"find", Word::path(folder), "-mindepth", "1", "-maxdepth", "1", "-exec", "rm", "-rf", "--", "{}", "+"};
}

}  // namespace zom::remote::commands
