// Remote commands as words: a command is a list of words, and quoting happens once, when it is rendered.
//
// A word is either text written in the code (a program, an option, an operator such as `&&`), which
// renders as written, or a value, which always renders single-quoted. Only a string literal (a
// character array) becomes a written word by itself; every std::string is a value, and a bare
// `const char*` does not convert at all. Combinators join commands with shell
// operators and group an operand in `{ ...; }` where the shell would otherwise bind it differently,
// so `chain({a, any({b, c})})` means a && (b || c).
//
//   Command{"rm", "-f", Word::path(file)}                      rm -f '/tmp/x y'
//   chain({{"umask", "077"}, {"install", "-m", Word::octal(m), src, dst}})
//   sudo(Command::script(text))                               sudo -S -p '' bash -c 'echo BASE64 | base64 -d | bash'
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace zom::remote {

// One shell word: the text in single quotes, each ' written as '\''. Throws std::invalid_argument
// for a NUL byte, which no shell word can hold.
std::string shell_quote(const std::string& value);

struct CommandAccess;

class Word {
 public:
  // Text written in the code: rendered as written.
  template <std::size_t N>
  Word(const char (&written)[N]) : text_(written), bare_(true) {}  // NOLINT: implicit on purpose
  // A value: rendered single-quoted.
  Word(std::string value) : text_(std::move(value)), bare_(false) {}  // NOLINT: implicit on purpose

  // A value that names a file: quoted, and written "./-x" when it starts with '-', so that it can
  // never be read as an option.
  static Word path(std::string value);
  // A file mode in four octal digits ("0644"), rendered bare.
  static Word octal(unsigned mode);
  // A decimal number, rendered bare.
  static Word number(long long value);
  // Text the code computed from a safe alphabet (letters, digits, and + / = . , : @ % _ -, not
  // starting with '-'), such as Base64: rendered bare. Throws std::invalid_argument for anything else.
  static Word bare(std::string token);

  const std::string& text() const { return text_; }
  bool is_bare() const { return bare_; }
  std::string render() const;

 private:
  friend class Command;
  friend struct CommandAccess;
  Word(std::string text, bool bare) : text_(std::move(text)), bare_(bare) {}

  std::string text_;
  bool bare_;
};

class Command {
 public:
  // How loosely the command's top level binds: a simple command, a pipeline, an && / || list, a
  // ; list, or a script taken as written (which may end in a comment or a line break).
  enum class Level { kSimple, kPipeline, kAndOr, kList, kScript };

  Command() = default;
  Command(std::initializer_list<Word> words) : words_(words) {}

  // A whole script taken as written: for generated scripts whose values were quoted as they were
  // built, and for the text handed to the executor.
  static Command script(std::string text);

  // Appends words to a simple command (optional arguments). Throws std::logic_error on a compound one.
  Command& add(std::initializer_list<Word> words);
  Command& add(Word word);

  std::string render() const;
  bool empty() const { return words_.empty(); }
  Level level() const { return level_; }
  const std::vector<Word>& words() const { return words_; }

 private:
  friend struct CommandAccess;  // the combinators (command.cc)

  std::vector<Word> words_;
  Level level_ = Level::kSimple;
};

// a && b && c
Command chain(std::initializer_list<Command> commands);
// a || b: the first that succeeds.
Command any(std::initializer_list<Command> commands);
// a | b | c
Command pipe(std::initializer_list<Command> commands);
// a; b; c: each runs whatever the previous one did.
Command sequence(std::initializer_list<Command> commands);
// a > 'path' and a >> 'path' (the path is a file value).
Command write_to(const Command& command, const std::string& path);
Command append_to(const Command& command, const std::string& path);
// bash -c '<command>'
Command bash_c(const Command& command);
// The command as root. It travels Base64-encoded, so its text can never change the sudo call
// itself, and the empty prompt keeps the password exchange silent:
// sudo -S -p '' bash -c 'echo <base64> | base64 -d | bash'
Command sudo(const Command& command);

}  // namespace zom::remote
