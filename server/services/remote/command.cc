/*
 * Builds shell command text from lists of words while keeping values quoted. The Word factories
 * pair a text with two flags: whether it renders as it stands, and whether it may sit inside
 * double quotes. The combinators go through CommandAccess, which copies the operands' words into a
 * new command and compares binding levels to see where braces are needed. render() makes the final
 * string; substitutions, bash -c and the sudo forms call it early to place a whole command inside
 * one word.
 */
#include "services/remote/command.h"

#include <cstdio>
#include <stdexcept>

#include "base/encoding.h"

namespace zom::remote {

std::string shell_quote(const std::string& value) {
  if (value.find('\0') != std::string::npos) throw std::invalid_argument("A command value cannot hold a NUL byte");
  std::string out = "'";
  for (char c : value) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new quote opened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

Word Word::path(std::string value) {
  // The shell strips quotes before the program sees the word, so quoting alone would leave -rf an
  // option; ./-rf names the same file.
  if (!value.empty() && value.front() == '-') value = "./" + value;
  return Word(std::move(value), false);
}

Word Word::octal(unsigned mode) {
  // The mask leaves at most 07777, so four digits and the NUL always fit: 0100755 becomes 0755.
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return Word(buf, true);
}

Word Word::number(long long value) { return Word(std::to_string(value), true); }

Word Word::bare(std::string token) {
  bool ok = !token.empty() && token.front() != '-';
  for (char c : token) {
    if (!ok) break;
    ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == '.' || c == ',' || c == ':' || c == '@' || c == '%' || c == '_' || c == '-';
  }
  if (!ok) throw std::invalid_argument("Not a bare command word: " + shell_quote(token));
  return Word(std::move(token), true);
}

// Quotes each run of text between stars, so ? and [ stay literal: a b*c* gives 'a b'*'c'*. No ./
// is put before a leading dash.
Word Word::pattern(const std::string& pattern) {
  std::string out;
  std::string piece;
  for (char c : pattern) {
    if (c == '*') {
      if (!piece.empty()) out += shell_quote(piece);
      piece.clear();
      out += '*';
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) out += shell_quote(piece);
  return Word(out.empty() ? shell_quote("") : out, true, false);
}

// The parts are quoted by their own render(), so the result is bare to avoid a second quoting. One
// part that is not plain makes the whole word not plain.
Word Word::joined(std::initializer_list<Word> parts) {
  std::string out;
  bool plain = true;
  for (const Word& p : parts) {
    out += p.render();
    plain = plain && p.plain_;
  }
  return Word(std::move(out), true, plain);
}

// Plain even when the command holds quoted values, because the shell parses the inside of $( )
// with fresh quoting.
Word Word::substitution(const Command& command) { return Word("$(" + command.render() + ")", true, true); }

Word Word::in_double_quotes(std::initializer_list<Word> parts) {
  std::string out = "\"";
  for (const Word& p : parts) {
    if (!p.plain_) throw std::invalid_argument("A quoted value cannot go inside double quotes: " + p.render());
    out += p.text_;
  }
  // Not plain, since its own double quotes would close an outer pair.
  return Word(out + "\"", true, false);
}

Word Word::output_of(const Command& command) { return in_double_quotes({substitution(command)}); }

std::string Word::render() const { return bare_ ? text_ : shell_quote(text_); }

Command Command::script(std::string text) {
  Command c;
  c.words_.push_back(Word(std::move(text), true));
  c.level_ = Level::kScript;
  return c;
}

Command& Command::add(std::initializer_list<Word> words) {
  for (const Word& w : words) add(w);
  return *this;
}

Command& Command::add(Word word) {
  // After a && b, an added word would become an argument of b alone.
  if (level_ != Level::kSimple) throw std::logic_error("Words can only be added to a simple command");
  words_.push_back(std::move(word));
  return *this;
}

std::string Command::render() const {
  std::string out;
  for (const Word& w : words_) {
    // The ; of a list sits on the word before it: "a; b".
    bool glued = w.is_bare() && w.text() == ";";
    if (!out.empty() && !glued) out += ' ';
    out += w.render();
  }
  return out;
}

// The combinators: the only code that builds compound commands.
struct CommandAccess {
  using Level = Command::Level;

  static Word written(std::string text) { return Word(std::move(text), true); }

  static Command compound(std::vector<Word> words) {
    Command c;
    c.words_ = std::move(words);
    c.level_ = Level::kCompound;
    return c;
  }

  // The words of a command that stands between `then`/`do` and `;` (a script keeps its lines).
  static void append_body(std::vector<Word>& out, const Command& c) {
    // With false only a script gets braces: the keywords already bound a list, but a script ending
    // in a comment would swallow the next ; word.
    Command part = group_if(c, false);
    out.insert(out.end(), part.words_.begin(), part.words_.end());
  }

  // `{ c; }` (a script gets line breaks, as it may end in a comment), or `c` unchanged.
  static Command group_if(const Command& c, bool needed) {
    if (!needed && c.level_ != Level::kScript) return c;
    Command g;
    if (c.level_ == Level::kScript) {
      g.words_.push_back(Word("{\n" + c.words_.front().text() + "\n}", true));
    } else {
      g.words_.push_back("{");
      g.words_.insert(g.words_.end(), c.words_.begin(), c.words_.end());
      // The shell recognizes } only where a command can start, so the ; before it is required.
      g.words_.push_back(";");
      g.words_.push_back("}");
    }
    return g;
  }

  static Command join(std::initializer_list<Command> parts, Level level, const char* op) {
    std::vector<const Command*> used;
    for (const Command& p : parts)
      if (!p.empty()) used.push_back(&p);
    // Empty operands are gone by now, as a stray operator would be a syntax error. A lone operand
    // keeps its own level and gets no braces.
    if (used.empty()) return Command();
    if (used.size() == 1) return *used.front();
    Command out;
    out.level_ = level;
    for (size_t i = 0; i < used.size(); ++i) {
      const Command& p = *used[i];
      // Relies on the order of the Level values. && and || bind equally and from the left, so a
      // first operand that is such a list needs no braces, but a later one does: a && { b || c; }.
      bool group = level == Level::kPipeline ? p.level_ > Level::kPipeline
                   : level == Level::kAndOr  ? (i == 0 ? p.level_ > Level::kAndOr : p.level_ >= Level::kAndOr)
                                             : p.level_ > Level::kList;
      Command part = group_if(p, group);
      if (i > 0) out.words_.push_back(Word(op, true));
      out.words_.insert(out.words_.end(), part.words_.begin(), part.words_.end());
    }
    return out;
  }

  static Command redirect(const Command& c, const char* op, const std::string& path) {
    // A redirect after a | b would apply to b alone, so anything looser than a simple command is
    // grouped first.
    Command out = group_if(c, c.level_ > Level::kSimple);
    // Braces already make it one operand, so a later join adds none.
    out.level_ = c.level_ == Level::kCompound ? Level::kCompound : Level::kSimple;
    out.words_.push_back(Word(op, true));
    out.words_.push_back(Word::path(path));
    return out;
  }
};

Command chain(std::initializer_list<Command> commands) {
  return CommandAccess::join(commands, Command::Level::kAndOr, "&&");
}

Command any(std::initializer_list<Command> commands) {
  return CommandAccess::join(commands, Command::Level::kAndOr, "||");
}

Command pipe(std::initializer_list<Command> commands) {
  return CommandAccess::join(commands, Command::Level::kPipeline, "|");
}

Command sequence(std::initializer_list<Command> commands) {
  return CommandAccess::join(commands, Command::Level::kList, ";");
}

Command write_to(const Command& command, const std::string& path) {
  return CommandAccess::redirect(command, ">", path);
}

Command append_to(const Command& command, const std::string& path) {
  return CommandAccess::redirect(command, ">>", path);
}

Command bracket(std::initializer_list<Word> words) {
  Command c{"["};
  c.add(words);
  return c.add("]");
}

Command or_true(const Command& command) { return any({command, Command{"true"}}); }

Command group(const Command& command) {
  if (command.empty()) throw std::invalid_argument("A group needs a command");
  // Marked compound so that join adds no second pair of braces and add() refuses it.
  return CommandAccess::compound(CommandAccess::group_if(command, true).words());
}

Command subshell(const Command& command) {
  if (command.empty()) throw std::invalid_argument("A subshell needs a command");
  if (command.level() == Command::Level::kScript) {
    // The line break before ) ends a comment on the script's last line.
    return CommandAccess::compound({CommandAccess::written("(\n" + command.words().front().text() + "\n)")});
  }
  std::vector<Word> words{"("};
  words.insert(words.end(), command.words().begin(), command.words().end());
  words.push_back(")");
  return CommandAccess::compound(std::move(words));
}

Command if_then(const Command& condition, const Command& then, const Command& otherwise) {
  if (condition.empty() || then.empty()) throw std::invalid_argument("if needs a condition and a then part");
  std::vector<Word> words{"if"};
  CommandAccess::append_body(words, condition);
  words.insert(words.end(), {";", "then"});
  CommandAccess::append_body(words, then);
  // An else without a command would be a syntax error, so an empty part drops the keyword too.
  if (!otherwise.empty()) {
    words.insert(words.end(), {";", "else"});
    CommandAccess::append_body(words, otherwise);
  }
  words.insert(words.end(), {";", "fi"});
  return CommandAccess::compound(std::move(words));
}

Command for_in(const Word& name, const std::vector<Word>& list, const Command& body) {
  // A quoted name is no valid loop variable. An empty list is allowed, and the body then never
  // runs.
  if (!name.is_bare() || body.empty()) throw std::invalid_argument("for needs a written name and a body");
  std::vector<Word> words{"for", name, "in"};
  words.insert(words.end(), list.begin(), list.end());
  words.insert(words.end(), {";", "do"});
  CommandAccess::append_body(words, body);
  words.insert(words.end(), {";", "done"});
  return CommandAccess::compound(std::move(words));
}

Command while_do(const Command& condition, const Command& body) {
  if (condition.empty() || body.empty()) throw std::invalid_argument("while needs a condition and a body");
  std::vector<Word> words{"while"};
  CommandAccess::append_body(words, condition);
  words.insert(words.end(), {";", "do"});
  CommandAccess::append_body(words, body);
  words.insert(words.end(), {";", "done"});
  return CommandAccess::compound(std::move(words));
}

Command assign(const Word& name, const Word& value) {
  if (!name.is_bare()) throw std::invalid_argument("A variable name is written text");
  return Command{Word::joined({name, "=", value})};
}

// The rendered text is a std::string, hence a value, and is quoted once more as a whole.
Command bash_c(const Command& command) { return Command{"bash", "-c", command.render()}; }

namespace {

// echo <base64> | base64 -d | bash
std::string decoded_script(const Command& command) {
  std::string encoded = auth::base64_encode(command.render());
  // Word::bare throws on an empty token, so an empty text goes in as a quoted value instead.
  Word payload = encoded.empty() ? Word(std::string()) : Word::bare(encoded);
  return pipe({Command{"echo", payload}, Command{"base64", "-d"}, Command{"bash"}}).render();
}

}  // namespace

Command sudo(const Command& command) {
  // The marker is made a std::string so that it is quoted, which keeps the shell from reading its
  // brackets as a file name pattern. The whole pipeline sits inside the one bash -c, so all of it
  // runs under sudo.
  return Command{"sudo", "-S", "-p", std::string(kSudoPromptMarker), "bash", "-c", decoded_script(command)};
}

Command sudo_without_password(const Command& command) {
  return Command{"sudo", "-n", "bash", "-c", decoded_script(command)};
}

}  // namespace zom::remote
