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
//   sudo(Command::script(text))              sudo -S -p '[zom-sudo-prompt]' bash -c 'echo BASE64 | base64 -d | bash'
//   sudo_without_password(Command::script(text))              sudo -n bash -c 'echo BASE64 | base64 -d | bash'
//   if_then(Command{"[", "-d", Word::path(d), "]"}, Command{"rm", "-rf", Word::path(d)})
//                                                             if [ -d '/x' ]; then rm -rf '/x'; fi
//   Command{"mkdir", "-p", Word::joined({Word::path(dir), "/new"})}   mkdir -p '/x y'/new
//   Command{"[", "-n", Word::output_of(Command{"ls", "-A", Word::path(d)}), "]"}   [ -n "$(ls -A '/x')" ]
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace zom::remote {

// One shell word: the text in single quotes, each ' written as '\''. Throws std::invalid_argument
// for a NUL byte, which no shell word can hold.
std::string shell_quote(const std::string& value);

class Command;
struct CommandAccess;

class Word {
 public:
  // Text written in the code: rendered as written.
  template <std::size_t N>
  Word(const char (&written)[N]) : text_(written), bare_(true), plain_(true) {}  // NOLINT: implicit on purpose
  // A value: rendered single-quoted.
  Word(std::string value) : text_(std::move(value)), bare_(false), plain_(false) {}  // NOLINT: implicit on purpose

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
  // A file name pattern: each `*` stays a wildcard, every other piece is a quoted value
  // ("*.db" -> *'.db', "a b*" -> 'a b'*; "" -> '').
  static Word pattern(const std::string& pattern);
  // Parts written one after another as one shell word ('/srv/x'/ or '/b/web_'"$ts"): each part
  // renders as it would alone.
  static Word joined(std::initializer_list<Word> parts);
  // $(command): the output of a command, unquoted (for assignments and joined words).
  static Word substitution(const Command& command);
  // "…": parts inside double quotes. Only written text, bare tokens and substitutions may go there
  // (a quoted value would lose its quotes); anything else throws std::invalid_argument.
  static Word in_double_quotes(std::initializer_list<Word> parts);
  // "$(command)": the output of a command as one word.
  static Word output_of(const Command& command);

  const std::string& text() const { return text_; }
  bool is_bare() const { return bare_; }
  std::string render() const;

 private:
  friend class Command;
  friend struct CommandAccess;
  Word(std::string text, bool bare) : text_(std::move(text)), bare_(bare), plain_(bare) {}
  Word(std::string text, bool bare, bool plain) : text_(std::move(text)), bare_(bare), plain_(plain) {}

  std::string text_;
  bool bare_;
  bool plain_;  // safe inside double quotes: no quoted value in it
};

class Command {
 public:
  // How loosely the command's top level binds: a compound command (if, for, while, { }, ( )), a
  // simple command, a pipeline, an && / || list, a ; list, or a script taken as written (which may
  // end in a comment or a line break).
  enum class Level { kCompound, kSimple, kPipeline, kAndOr, kList, kScript };

  Command() = default;
  Command(std::initializer_list<Word> words) : words_(words) {}

  // A whole script taken as written: fixed text (a string literal or a named constant; values go in
  // as Words of the commands around it), and the text handed to the executor.
  // scripts/check-command-script.sh keeps it so.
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
// [ w1 w2 ]: a test.
Command bracket(std::initializer_list<Word> words);
// a || true: the command's failure is ignored.
Command or_true(const Command& command);
// { a; }: the command as one operand, for a list the shell would otherwise split (chain and any
// group a right-hand list by themselves).
Command group(const Command& command);
// ( a ): the command in a subshell, so that umask, set -e or cd end with it.
Command subshell(const Command& command);
// if c; then a; fi, and with `otherwise`: if c; then a; else b; fi. Throws std::invalid_argument
// when the condition or the then part is empty.
Command if_then(const Command& condition, const Command& then, const Command& otherwise = Command());
// for name in w1 w2; do body; done (`name` is written text).
Command for_in(const Word& name, const std::vector<Word>& words, const Command& body);
// while c; do body; done
Command while_do(const Command& condition, const Command& body);
// name=value as a command of its own (`name` is written text): assign("b", Word::substitution(c)).
Command assign(const Word& name, const Word& value);
// bash -c '<command>'
Command bash_c(const Command& command);
// What sudo prints where it asks for a password (see sudo below). The SSH layer writes the password
// once; the marker seen again means the password was refused, and it never shows in an output.
inline constexpr const char* kSudoPromptMarker = "[zom-sudo-prompt]";

// The command as root, the password read from standard input. It travels Base64-encoded, so its
// text can never change the sudo call itself; the prompt is kSudoPromptMarker:
// sudo -S -p '[zom-sudo-prompt]' bash -c 'echo <base64> | base64 -d | bash'
Command sudo(const Command& command);
// The command as root where there is no password to give: sudo fails at once instead of asking.
// sudo -n bash -c 'echo <base64> | base64 -d | bash'
Command sudo_without_password(const Command& command);

}  // namespace zom::remote
