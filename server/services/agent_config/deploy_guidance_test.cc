// The deploy guidance texts: the facts put in (slug, display name, trimmed domain), the lines whose
// wording agents rely on, and the same text for the same inputs.
#include "services/agent_config/deploy_guidance.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/paths.h"
#include "support/testing.h"
#include "support/text_pins.h"

namespace zom::agent_config {
namespace {

namespace fs = std::filesystem;

// The shipped templates beside the test program, and the Library where this machine's user has it.
const Paths& machine() {
  // Resolved once, on the first call, and shared by the tests; being static, it keeps the returned
  // reference valid until the program ends.
  static const Paths p = Paths::resolve();
  return p;
}
// Fills in this machine's templates, Library and home, so a test varies only the slug, name and
// domain.
std::string cursor_rule(const std::string& slug, const std::optional<std::string>& name,
                        const std::optional<std::string>& domain) {
  return render_cursor_deploy_rule(slug, name, domain, deploy_kit::templates_dir(machine().backend_root),
                                   machine().library, machine().home);
}
std::string agents_section(const std::string& slug, const std::optional<std::string>& name,
                           const std::optional<std::string>& domain) {
  return render_agents_md_section(slug, name, domain, deploy_kit::templates_dir(machine().backend_root),
                                  machine().library, machine().home);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// `text` starts with `head` and holds each of `parts`.
void expect_head_and_parts(const std::string& text, const std::string& head, const std::vector<std::string>& parts) {
  // With start position 0, rfind can match only at the very beginning, so a head found further
  // down fails the check.
  EXPECT_EQ(text.rfind(head, 0), 0u);
  // Each missing part is reported by its own text, and the loop goes on to the rest.
  for (const auto& part : parts) EXPECT_TRUE(contains(text, part)) << part;
}

TEST(DeployGuidance, DisplayNameFromTheNameElseTheSlug) {
  EXPECT_EQ(display_name("my-app", std::nullopt), "My App");
  // A name of blanks counts as no name, so the slug is used.
  EXPECT_EQ(display_name("my-app", "  "), "My App");
  // Letters after the first are lowered and a one-letter word is raised: "MY", "shop", "x" become
  // "My", "Shop", "X".
  EXPECT_EQ(display_name("MY-shop-x", std::nullopt), "My Shop X");
  // A real name is only trimmed; its inner blank and capitals stay, and the slug plays no part.
  EXPECT_EQ(display_name("my-app", " Shop Front "), "Shop Front");
}

TEST(DeployGuidance, TheCursorRuleCarriesTheProjectFacts) {
  // The domain is passed with blanks around it, while the expected line below has `example.com`
  // without them, which shows that the trimming takes place.
  std::string rule = cursor_rule("my-app", std::nullopt, " example.com ");
  expect_head_and_parts(rule,
                        "---\ndescription: Tessaryn MCP deploy channel for My App\nalwaysApply: true\n---\n\n"
                        "# Tessaryn deploy (my-app)\n\n"
                        "<!-- Managed by Tessaryn project sync — edits here are overwritten on next sync. -->\n\n",
                        {"**Project slug**: `my-app`\n", "**Production domain**: `example.com`\n",
                         "**MCP server in Cursor**: `user-tessaryn` / `tessaryn`", "`project_id=\"my-app\"`",
                         "| Backend with migrations | `frontend=false`, `backend=true`, `migrations=true` |"});
  // The tool names must appear in backticks, exactly as spelled here; renaming one in the template
  // breaks this test.
  for (const char* tool :
       {"projects_get", "deploy_validate", "deploy_start", "deploy_status", "deploy_logs", "knowledge.search",
        "knowledge.read", "knowledge.create", "knowledge.update", "knowledge.dataLocation", "chunks.list",
        "chunks.read", "chunks.create", "chunks.update", "chunks.fork", "chunks.dataLocation"}) {
    EXPECT_TRUE(contains(rule, std::string("`") + tool + "`")) << tool;
  }
  const std::string closing =
      "Do **not** use manual `systemctl`, raw `git push` to prod, or `server/zom/deploy/README.md` steps unless the "
      "user explicitly opts out of Tessaryn.\n";
  // Compares the very end of the rule, line feed included, so text added after the closing
  // sentence fails. The subtraction relies on the rule being at least as long as that sentence.
  EXPECT_EQ(rule.substr(rule.size() - closing.size()), closing);
  // A second render with equal inputs must match the first exactly; anything that varies between
  // calls, such as a time, would break this.
  EXPECT_EQ(cursor_rule("my-app", std::nullopt, " example.com "), rule);

  std::string bare = cursor_rule("my-app", std::nullopt, std::nullopt);
  // The label itself must be gone, not just its value, so the template's fixed prose must not use
  // these words either.
  EXPECT_FALSE(contains(bare, "Production domain"));
  // A domain of blanks has to act like a missing one.
  EXPECT_FALSE(contains(cursor_rule("my-app", std::nullopt, "  "), "Production domain"));
}

TEST(DeployGuidance, TheAgentsSectionCarriesTheProjectFacts) {
  std::string section = agents_section("my-app", std::nullopt, " example.com ");
  expect_head_and_parts(section,
                        "## Tessaryn deploy (my-app)\n\n"
                        "My App is deployed via **Tessaryn MCP**, not by opening the Tessaryn repo in this "
                        "workspace.\n",
                        {"| MCP slug | `my-app` |", "| Domain | `example.com` |", "`.cursor/rules/tessaryn-deploy.mdc`",
                         "`tessaryn.injectAgentConfigs`"});
  EXPECT_EQ(agents_section("my-app", std::nullopt, " example.com "), section);
  // Without a domain the table row stays and its cell holds plain words.
  EXPECT_TRUE(contains(agents_section("my-app", std::nullopt, std::nullopt), "| Domain | see Tessaryn project |"));
  // A given name replaces the one made from the slug, so the sentence starts with "Shop" and not
  // "My App".
  EXPECT_TRUE(contains(agents_section("my-app", "Shop", std::nullopt), "Shop is deployed via"));
}

// The texts come from two deploy templates, byte for byte what the product has always written; a name
// or domain holding a placeholder stays as written.
TEST(DeployGuidance, TheTextsStayByteForByte) {
  // One set of inputs with the pinned values of both texts. The cases cover a padded domain, a
  // blank name without a domain, a name and domain holding placeholders, and a three-part slug
  // with a blank domain. Any change to a template's wording, even a single blank, needs new pins
  // here.
  struct Case {
    std::string slug;
    std::optional<std::string> name, domain;
    std::string rule, agents;
  } cases[] = {
      {"my-app", std::nullopt, " example.com ",
       "sha256:61d82f16c3ed3a8ade65a42711add4cfa893ec4c3759af1c05a29dcb83f540f0",
       "sha256:90353bb24c37db76194d89d2dfba3144a5b7153e373626b1c94603da04ad4d0a"},
      {"my-app", "  ", std::nullopt, "sha256:14aece57d704c989b03a4c1d648a23274d65f263188b2c44528319b80b6461a5",
       "sha256:0887eb090facce4611b53f35593596ba4284b3e4dc76d50deff48bed376ddecd"},
      {"shop", "Shop {{domain}} & {{slug}} <b>", "{{name}}.test",
       "sha256:90f54839097a626f9879a3a3085e9309d9eb21e42598d3336e3c7faf3538e0c5",
       "sha256:7af2b876d6e4b1376a838fd6dd14e3cab25258660bd529a251ed3b76755a1dcc"},
      {"a-b-c", std::nullopt, "  ", "sha256:5de9b8084aa4728baea5da6090df1ebb0ff0d6b2f5a8845609cf70f44b666d56",
       "sha256:e6fd3e952efdca6eeafadb2ec38a45cdbd7603b9b21c8e3043d4a264a9254c07"},
  };
  // Both texts are checked for each case, and the label with the slug tells which one differs.
  for (const auto& c : cases) {
    testing_support::expect_text("rule for " + c.slug, cursor_rule(c.slug, c.name, c.domain), c.rule);
    testing_support::expect_text("section for " + c.slug, agents_section(c.slug, c.name, c.domain), c.agents);
  }
  // The pins alone would not show what went wrong with placeholders, so the third case is rendered
  // again and read directly. The name's {{domain}} must not turn into the domain, nor the domain's
  // {{name}} into the name.
  std::string odd = agents_section("shop", "Shop {{domain}} & {{slug}} <b>", "{{name}}.test");
  EXPECT_TRUE(contains(odd, "Shop {{domain}} & {{slug}} <b> is deployed via")) << odd;
  EXPECT_TRUE(contains(odd, "| Domain | `{{name}}.test` |")) << odd;

  // A fresh directory holds no templates, so rendering must throw instead of returning an empty or
  // partial text.
  testing_support::TempDir empty;
  EXPECT_THROW(
      render_cursor_deploy_rule("my-app", std::nullopt, std::nullopt, empty.path(), machine().library, machine().home),
      std::runtime_error);
}

// Both texts say where this machine's Library lies, not a fixed home folder.
TEST(DeployGuidance, TheTextsNameTheLibraryWhereItIs) {
  // A temporary folder stands in for the Library while the templates stay the shipped ones, so a
  // path written into the template prose would show up. The full path is expected in the texts,
  // which needs the temporary folder to lie outside home; under home it would be shown as "~/...".
  testing_support::TempDir library;
  const fs::path templates = deploy_kit::templates_dir(machine().backend_root);
  for (const std::string& text :
       {render_cursor_deploy_rule("my-app", std::nullopt, std::nullopt, templates, library.path(), machine().home),
        render_agents_md_section("my-app", std::nullopt, std::nullopt, templates, library.path(), machine().home)}) {
    // The template appends the subfolder to the Library path, and both must sit inside one pair of
    // backticks.
    EXPECT_TRUE(contains(text, "`" + (library.path() / "knowledge").string() + "`")) << text;
    EXPECT_TRUE(contains(text, "`" + (library.path() / "chunks").string() + "`")) << text;
    EXPECT_FALSE(contains(text, "Olvanor/Library")) << text;
  }
}

}  // namespace
}  // namespace zom::agent_config
