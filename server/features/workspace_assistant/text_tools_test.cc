// The assistant's text tools on the texts users paste and the replies models give.
#include "features/workspace_assistant/text_tools.h"

#include <gtest/gtest.h>

namespace zom::workspace_assistant {
namespace {

using Titles = std::vector<std::string>;

TEST(AssistantText, TaskTitlesAndListNames) {
  struct Case {
    std::string text;
    Titles titles;
  };
  // Blanks after a list number are optional, so "3." in "3.5 kg flour" is taken for one. The
  // second row shows that lines are trimmed before their markers are looked for, and that a bullet
  // and a check box both go.
  for (const auto& c : std::vector<Case>{
           {"- milk\n2) eggs\n[x] bread", {"milk", "eggs", "bread"}},
           {"\xE2\x80\xA2 apples\n  10. pears  \n\n* [ ] plums", {"apples", "pears", "plums"}},
           {"ab\n-\nxy", {"ab\n-\nxy"}},  // nothing longer than two characters: the whole text
           {"3.5 kg flour", {"5 kg flour"}},
       })
    EXPECT_EQ(extract_tasks(c.text), c.titles) << c.text;

  // The first line has 68 characters. The cut at 50 ends in "neig", and going back to the last
  // blank drops that piece.
  std::string sixty = "Plan the big summer garden party with all the neighbours and friends\nsecond";
  EXPECT_EQ(list_name_from_text(sixty), "Plan the big summer garden party with all the...");
  std::string cut(50, 'x');
  cut += "...";
  EXPECT_EQ(list_name_from_text(std::string(60, 'x')), cut);
  // Trimming leaves "-", which the bullet pattern removes; the second line is not consulted.
  EXPECT_EQ(list_name_from_text("-   \nmilk"), "New List");
  EXPECT_EQ(list_name_from_text("1. Groceries\n- milk"), "Groceries");
  EXPECT_EQ(list_name_from_text(""), "New List");
  // Characters, not bytes: 48 two-byte letters, a blank and a letter stay whole.
  std::string umlauts;
  for (int i = 0; i < 48; ++i) umlauts += "\xC3\xA4";
  umlauts += " x";
  // The text is 98 bytes but exactly 50 characters, and only a longer line is cut.
  EXPECT_EQ(list_name_from_text(umlauts), umlauts);
}

TEST(AssistantText, SearchTermsStemsAndCandidates) {
  struct Stem {
    std::string word, stem;
  };
  // "workers" loses "ers" because that ending is tried before "s". "bus" is too short to be
  // stemmed, and a term with a blank is only lowered and trimmed.
  for (const auto& c : std::vector<Stem>{{"cracking", "crack"},
                                         {"cracked", "crack"},
                                         {"cracks", "crack"},
                                         {"batteries", "battery"},
                                         {"boxes", "box"},
                                         {"workers", "work"},
                                         {"ties", "ties"},
                                         {"bus", "bus"},
                                         {"Two Words", "two words"}})
    EXPECT_EQ(stem_search_term(c.word), c.stem) << c.word;

  EXPECT_EQ(prepare_search_term("search: cracks"), "crack");
  auto candidates = build_search_candidates("search: cracks");
  EXPECT_TRUE(candidates.count("cracks"));
  EXPECT_TRUE(candidates.count("crack"));
  // Two words are left, so no stemming takes place.
  EXPECT_EQ(prepare_search_term("where is the ladder"), "the ladder");
  // Only leading punctuation is skipped, which is why the closing quote mark stays.
  EXPECT_EQ(normalize_search_terms("Search - \"Boxes\""), "boxes\"");
  EXPECT_EQ(normalize_search_terms("findings"), "ings");  // removed inside words too
  EXPECT_TRUE(build_search_candidates("").empty());
}

TEST(AssistantText, IntentsOfReplies) {
  Intent list = parse_intent("Sure! I will create a list called groceries", "make me something");
  EXPECT_EQ(list.type, "create_list");
  // "create" is a keyword for the reply and stands before "list", so the name starts right after
  // it.
  EXPECT_EQ(list.list_name, "a list called groceries");
  EXPECT_EQ(list.tasks, Titles{"make me something"});

  Intent from_message = parse_intent("Here is a new list for you.\n- apples\n- pears", "list named 'fruit'");
  // "list" followed by a blank in the reply wins; the name runs to the next quote mark or the end.
  EXPECT_EQ(from_message.list_name, "for you.\n- apples\n- pears");
  // Three titles come from the reply, so the message is not consulted; they keep their capitals
  // because the reply is split before lowering.
  EXPECT_EQ(from_message.tasks, (Titles{"Here is a new list for you.", "apples", "pears"}));

  Intent project = parse_intent("OK, a new project it is", "please make project named \"Atlas\"");
  EXPECT_EQ(project.type, "create_project");
  // The reply yields a name, so "Atlas" in the message is not looked at.
  EXPECT_EQ(project.project_name, "it is");
  // No blank follows "project" in the reply and the message has no keyword, so the default
  // applies.
  EXPECT_EQ(parse_intent("Great new project", "nothing here").project_name, "New Project");

  struct Reminder {
    std::string message, text;
    std::optional<std::string> date;
  };
  // The last row has no date word: the text is then the message without "remind me", and the
  // blanks on both sides of the gap remain.
  for (const auto& c : std::vector<Reminder>{
           {"remind me to call the bank tomorrow", "call the bank", "tomorrow"},
           {"Remind me about rent on 5/12/2025", "rent", "5/12/2025"},
           {"remind user that the van is due friday", "the van is", "friday"},
           {"please remind me of stuff", "please  of stuff", std::nullopt},
       }) {
    Intent r = parse_intent("I'll set a reminder.", c.message);
    EXPECT_EQ(r.type, "create_reminder") << c.message;
    EXPECT_EQ(r.reminder_text, c.text) << c.message;
    EXPECT_EQ(r.reminder_date, c.date) << c.message;
  }

  Intent task = parse_intent("I'll add a task.", "Hey  add a task buy stamps");
  EXPECT_EQ(task.type, "create_task");
  // The opener pattern takes "hey" with both blanks, then the command phrase is removed.
  EXPECT_EQ(task.task_text, "buy stamps");
  EXPECT_EQ(parse_intent("todo: noted", "todo:").task_text, "todo:");

  Intent search = parse_intent("Let me search for that", "where is my ladder");
  EXPECT_EQ(search.type, "search");
  // The reply only picks the type; the terms come from the message.
  EXPECT_EQ(search.search_terms, "my ladder");
  EXPECT_EQ(parse_intent("Hello there, nice weather.", "hi").type, "");
}

}  // namespace
}  // namespace zom::workspace_assistant
