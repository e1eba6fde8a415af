// Commands as words: quoting, the combinators and the sudo form, as text and as bash reads them.
#include "services/remote/command.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/encoding.h"
#include "services/remote/local_bash_testing.h"

namespace zom::remote {
namespace {

// Values no command may be bent by.
const std::vector<std::string> kHostile = {
    "'; rm -rf /", "$(id)", "`id`",  "a\nb", "-rf",  "--help", "it's", "\"dq\" \\ $HOME", "*",  "~root",
    "a b\tc",      "",      "&& id", "| id", "; id", "'",      "\\'",  "{ id; }",         "!!", "#x",
};

// Takes rendered text, so the tests that use it check what bash makes of a command and not only
// how the command is spelled.
std::string bash(const std::string& script) { return local_bash::bash_output(script); }

// Pins the exact text of quoting, Base64 and both sudo forms. The encoder is checked here too
// because the sudo payload is built from its output.
TEST(CommandTest, QuotingAndTheSudoForm) {
  EXPECT_EQ(shell_quote("a b"), "'a b'");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("$(rm -rf /); `x`"), "'$(rm -rf /); `x`'");
  // The length is passed because a std::string made from the literal alone would stop at the NUL
  // and hold just "a", which is valid.
  EXPECT_THROW(shell_quote(std::string("a\0b", 3)), std::invalid_argument);
  EXPECT_EQ(auth::base64_encode(""), "");
  // One, two and three input bytes cover the padding cases: two = signs, one, and none.
  EXPECT_EQ(auth::base64_encode("f"), "Zg==");
  EXPECT_EQ(auth::base64_encode("fo"), "Zm8=");
  EXPECT_EQ(auth::base64_encode("foo"), "Zm9v");
  // Bytes above 127 would come out wrong if they were sign-extended. The bits of ff fe 0a split
  // into 63, 63, 56 and 10, which are /, /, 4 and K.
  EXPECT_EQ(auth::base64_encode("\xff\xfe\n"), "//4K");
  // The script's own quotes vanish into the Base64 text, so the outer bash -c word needs no
  // escaped quote.
  EXPECT_EQ(sudo(Command::script("echo 'hi'\n")).render(),
            "sudo -S -p '[zom-sudo-prompt]' bash -c 'echo ZWNobyAnaGknCg== | base64 -d | bash'");
  EXPECT_EQ(sudo(Command{"id", "-u"}).render(),
            "sudo -S -p '[zom-sudo-prompt]' bash -c 'echo aWQgLXU= | base64 -d | bash'");
  EXPECT_EQ(sudo_without_password(Command{"id", "-u"}).render(), "sudo -n bash -c 'echo aWQgLXU= | base64 -d | bash'");
}

// The C++ type decides the outcome: the literal "2>&1" stays an operator, while the std::string
// "$(id)" is quoted and stays plain data.
TEST(CommandTest, WrittenWordsStayBareAndValuesAreQuotedOnce) {
  struct Case {
    const char* name;
    Command command;
    std::string text;
  } cases[] = {
      {"written words", Command{"ls", "-la", "2>&1"}, "ls -la 2>&1"},
      {"values", Command{"echo", std::string("a b"), std::string("$(id)")}, "echo 'a b' '$(id)'"},
      {"empty value", Command{"sudo", "-p", std::string()}, "sudo -p ''"},
      {"path with a leading dash", Command{"rm", "-f", Word::path("-rf"), Word::path("/x")}, "rm -f './-rf' '/x'"},
      {"value with a leading dash is still quoted", Command{"grep", "-e", std::string("-v")}, "grep -e '-v'"},
      {"octal and number", Command{"chmod", Word::octal(0600), Word::number(-3)}, "chmod 0600 -3"},
      {"octal keeps the permission bits", Command{"x", Word::octal(0100755)}, "x 0755"},
      {"bare token", Command{"echo", Word::bare("ab+/=.,:@%_-1")}, "echo ab+/=.,:@%_-1"},
      {"added words", Command{"install"}.add({"-o", std::string("www data")}).add(Word::path("/t")),
       "install -o 'www data' '/t'"},
  };
  // The case name is printed on failure, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(c.command.render(), c.text) << c.name;
  // These break each rule of Word::bare in turn: an empty token, a leading dash, and characters
  // outside its alphabet that the shell could split on or expand.
  for (const char* bad : {"", "-x", "a b", "a;b", "$x", "a'b", "a\nb", "~", "*"})
    EXPECT_THROW(Word::bare(bad), std::invalid_argument) << bad;
  // A chain is past the simple level, so add() must refuse instead of handing "c" to the last
  // command as an argument.
  EXPECT_THROW(chain({Command{"a"}, Command{"b"}}).add("c"), std::logic_error);
  // A script is a single block of text, and a word after it could land inside a trailing comment.
  EXPECT_THROW(Command::script("x").add("c"), std::logic_error);
}

// Compares the exact text, including the ; that sits on the word before it and the places where
// braces must and must not appear. Braces that are not needed would fail a case just as missing
// ones would.
TEST(CommandTest, CombinatorsGroupWhereTheShellWouldBindOtherwise) {
  // The combinators copy their operands, so the same three commands can be reused in every case.
  Command a{"a"}, b{"b"}, c{"c"};
  // In the bash -c case the inner text echo 'it'\''s' holds five single quotes, and quoting it
  // again turns each into '\''. In the script case the text already ends in a line break, so the
  // one added before } leaves a blank line, which the shell ignores.
  struct Case {
    const char* name;
    Command command;
    std::string text;
  } cases[] = {
      {"chain", chain({a, b, c}), "a && b && c"},
      {"any", any({a, b}), "a || b"},
      {"pipe", pipe({a, b, c}), "a | b | c"},
      {"sequence", sequence({a, b}), "a; b"},
      {"empty parts are left out", chain({Command(), a, Command()}), "a"},
      {"nothing", chain({}), ""},
      {"left-nested lists need no group", chain({any({a, b}), c}), "a || b && c"},
      {"a right-hand list is grouped", chain({a, any({b, c})}), "a && { b || c; }"},
      {"pipelines bind tighter than lists", chain({pipe({a, b}), pipe({b, c})}), "a | b && b | c"},
      {"a list in a pipe is grouped", pipe({chain({a, b}), c}), "{ a && b; } | c"},
      {"sequence inside a chain", chain({sequence({a, b}), c}), "{ a; b; } && c"},
      {"chains inside a sequence", sequence({chain({a, b}), any({b, c})}), "a && b; b || c"},
      {"write", write_to(Command{"echo", std::string("x y")}, "/tmp/o u t"), "echo 'x y' > '/tmp/o u t'"},
      {"append a pipeline", append_to(pipe({a, b}), "-log"), "{ a | b; } >> './-log'"},
      {"a redirected command is simple again", chain({write_to(a, "/f"), b}), "a > '/f' && b"},
      {"bash -c", bash_c(chain({a, Command{"echo", std::string("it's")}})),
       "bash -c 'a && echo '\\''it'\\''\\'\\'''\\''s'\\'''"},
      {"a script is grouped on lines of its own", chain({Command::script("a # note\n"), b}), "{\na # note\n\n} && b"},
      {"a script alone is taken as written", Command::script("x=1\necho $x # c"), "x=1\necho $x # c"},
      {"bracket", bracket({"-e", Word::path("-x")}), "[ -e './-x' ]"},
      {"or true", or_true(chain({a, b})), "a && b || true"},
      {"group", group(sequence({a, b})), "{ a; b; }"},
      {"a group binds like a simple command", any({group(chain({a, b})), c}), "{ a && b; } || c"},
      {"subshell", chain({subshell(sequence({Command{"umask", "077"}, a})), b}), "( umask 077; a ) && b"},
      {"a script in a subshell keeps its lines", subshell(Command::script("a # x")), "(\na # x\n)"},
      {"if", if_then(bracket({"-d", Word::path("/x y")}), sequence({a, b})), "if [ -d '/x y' ]; then a; b; fi"},
      {"if with else", if_then(any({a, b}), a, chain({b, c})), "if a || b; then a; else b && c; fi"},
      {"nested if", if_then(a, if_then(b, c, a)), "if a; then if b; then c; else a; fi; fi"},
      {"an if in a list is not grouped", sequence({if_then(a, b), c}), "if a; then b; fi; c"},
      {"for", for_in("f", {Word::pattern("/srv/x y/*.db"), std::string("it's")}, Command{"echo", "\"$f\""}),
       "for f in '/srv/x y/'*'.db' 'it'\\''s'; do echo \"$f\"; done"},
      {"while", while_do(Command{"!", "false"}, Command{"break"}), "while ! false; do break; done"},
      {"assign", assign("b", Word::substitution(Command{"claim", std::string("/a b"), ".tgz"})),
       "b=$(claim '/a b' .tgz)"},
      {"redirected if", write_to(if_then(a, b), "/o"), "if a; then b; fi > '/o'"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.command.render(), k.text) << k.name;
  // With either part empty the shell would meet a keyword where it expects a command.
  EXPECT_THROW(if_then(Command(), a), std::invalid_argument);
  EXPECT_THROW(if_then(a, Command()), std::invalid_argument);
  // A std::string is a value and would render as 'f', which is no variable name.
  EXPECT_THROW(for_in(std::string("f"), {}, a), std::invalid_argument) << "the name is written text";
  EXPECT_THROW(assign(std::string("x"), "1"), std::invalid_argument);
  EXPECT_THROW(group(Command()), std::invalid_argument);
  // A word after fi would be a syntax error, so a compound command takes none.
  EXPECT_THROW(if_then(a, b).add("c"), std::logic_error);
}

// Covers words made of several pieces: which pieces are quoted, which stay bare, and what may go
// inside double quotes.
TEST(CommandTest, PatternsJoinedWordsAndSubstitutions) {
  struct Case {
    const char* name;
    Word word;
    std::string text;
  } cases[] = {
      {"pattern", Word::pattern("*.db"), "*'.db'"},
      {"pattern pieces", Word::pattern("a b*c*"), "'a b'*'c'*"},
      {"pattern quote", Word::pattern("it's"), "'it'\\''s'"},
      {"empty pattern", Word::pattern(""), "''"},
      {"joined", Word::joined({Word::path("/x y"), "/"}), "'/x y'/"},
      {"joined value and variable", Word::joined({std::string("/b/web_"), "\"$ts\""}), "'/b/web_'\"$ts\""},
      {"substitution", Word::substitution(Command{"ls", "-A", Word::path("/d")}), "$(ls -A '/d')"},
      {"output of", Word::output_of(Command{"dirname", Word::path("/a/b c")}), "\"$(dirname '/a/b c')\""},
      {"double quotes", Word::in_double_quotes({"owner=", Word::substitution(Command{"stat", std::string("/p")})}),
       "\"owner=$(stat '/p')\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.word.render(), c.text) << c.name;
  // A quoted value inside double quotes would lose its quotes.
  EXPECT_THROW(Word::in_double_quotes({std::string("$(id)")}), std::invalid_argument);
  // One value among the joined parts is enough: the word is bare, yet no longer plain, and it is
  // the second flag that is checked.
  EXPECT_THROW(Word::in_double_quotes({Word::joined({"x", std::string("y")})}), std::invalid_argument);
  // The result of output_of brings its own double quotes, and the first of them would close the
  // outer pair.
  EXPECT_THROW(Word::in_double_quotes({Word::output_of(Command{"a"})}), std::invalid_argument);
  // Numbers and bare tokens use characters that mean nothing special inside double quotes.
  EXPECT_NO_THROW(Word::in_double_quotes({Word::number(3), Word::bare("a.b")}));
}

// The rendered text is what bash runs: every hostile value arrives as one unchanged word.
TEST(CommandTest, BashReadsEveryValueBackUnchanged) {
  // One bracketed entry per value, so an empty value, a lost space or a value split in two shows
  // up in the output.
  std::string expected;
  // The format is a value, so the shell passes its backslash and n through for printf to
  // interpret. printf repeats the format until its arguments run out, so a single call prints all
  // values.
  Command print{"printf", std::string("[%s]\\n")};
  for (const auto& v : kHostile) {
    print.add(v);
    expected += "[" + v + "]\n";
  }
  EXPECT_EQ(bash(print.render()), expected);
  // Through bash -c, the sudo form, a pipe and a redirect.
  EXPECT_EQ(bash(bash_c(print).render()), expected);
  EXPECT_EQ(bash(sudo(print).render()), expected);
  // Each layer undoes only its own quoting or encoding, so nesting them must not change the
  // innermost text.
  EXPECT_EQ(bash(sudo(sudo(bash_c(print))).render()), expected);
  EXPECT_EQ(bash(sudo_without_password(print).render()), expected);
  EXPECT_EQ(bash(pipe({print, Command{"cat"}}).render()), expected);
  // Word::path turns "-out file" into "./-out file", so cat reads the very file the redirect
  // wrote.
  EXPECT_EQ(bash(chain({write_to(print, "./-out file"), Command{"cat", Word::path("-out file")}}).render()), expected);
  // A value never becomes an operator, and grouping keeps the meaning.
  EXPECT_EQ(bash(chain({Command{"false"}, any({Command{"false"}, Command{"echo", std::string("x")}})}).render() +
                 "; echo end"),
            "end\n");
  // The list on the left gets no braces: false && false fails as a whole, and then the echo runs.
  EXPECT_EQ(bash(any({chain({Command{"false"}, Command{"false"}}), Command{"echo", std::string("x")}}).render()),
            "x\n");
  // Without the line break before the closing brace, the comment would swallow the brace and the
  // && after it.
  EXPECT_EQ(bash(chain({Command::script("echo a # not the end"), Command{"echo", std::string("b")}}).render()),
            "a\nb\n");
  // Through the compound forms, joined words and substitutions.
  std::vector<Word> words;
  for (const auto& v : kHostile) words.push_back(v);
  // The literal "$v" is written text, so the shell expands it, and its double quotes keep each
  // value one word, even the empty one and the star.
  EXPECT_EQ(bash(for_in("v", words, Command{"printf", std::string("[%s]\\n"), "\"$v\""}).render()), expected);
  EXPECT_EQ(bash(if_then(Command{"true"}, print, Command{"false"}).render()), expected);
  // A substitution drops trailing line breaks, so x lacks the last one and the second printf puts
  // it back.
  EXPECT_EQ(bash(sequence({assign("x", Word::substitution(print)), Command{"printf", std::string("%s\\n"), "\"$x\""}})
                     .render()),
            expected.substr(0, expected.size() - 1) + "\n");
  // The same loss shows here directly, because this format adds no line break of its own.
  EXPECT_EQ(bash(Command{"printf", std::string("%s"), Word::output_of(print)}.render()),
            expected.substr(0, expected.size() - 1));
  for (const auto& v : kHostile) {
    EXPECT_EQ(
        bash(Command{"printf", std::string("%s|"), Word::joined({Word::path(v), "/", Word::pattern(v)})}.render()),
        (v.front() == '-' ? "./" : "") + v + "/" + v + "|")
        << v;
  }
}

}  // namespace
}  // namespace zom::remote
