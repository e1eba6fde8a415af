// The deploy guidance texts: the facts put in (slug, display name, trimmed domain), the lines whose
// wording agents rely on, and the same text for the same inputs.
#include "services/agent_config/deploy_guidance.h"

#include <gtest/gtest.h>

namespace zom::agent_config {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(DeployGuidance, DisplayNameFromTheNameElseTheSlug) {
  EXPECT_EQ(display_name("my-app", std::nullopt), "My App");
  EXPECT_EQ(display_name("my-app", "  "), "My App");
  EXPECT_EQ(display_name("MY-shop-x", std::nullopt), "My Shop X");
  EXPECT_EQ(display_name("my-app", " Shop Front "), "Shop Front");
}

TEST(DeployGuidance, TheCursorRuleCarriesTheProjectFacts) {
  std::string rule = render_cursor_deploy_rule("my-app", std::nullopt, " example.com ");
  EXPECT_EQ(rule.rfind("---\ndescription: Tessaryn MCP deploy channel for My App\nalwaysApply: true\n---\n\n"
                       "# Tessaryn deploy (my-app)\n\n"
                       "<!-- Managed by Tessaryn project sync — edits here are overwritten on next sync. -->\n\n",
                       0),
            0u);
  EXPECT_TRUE(contains(rule, "**Project slug**: `my-app`\n"));
  EXPECT_TRUE(contains(rule, "**Production domain**: `example.com`\n"));
  EXPECT_TRUE(contains(rule, "**MCP server in Cursor**: `user-tessaryn` / `tessaryn`"));
  EXPECT_TRUE(contains(rule, "`project_id=\"my-app\"`"));
  EXPECT_TRUE(contains(rule, "| Backend with migrations | `frontend=false`, `backend=true`, `migrations=true` |"));
  for (const char* tool :
       {"projects_get", "deploy_validate", "deploy_start", "deploy_status", "deploy_logs", "knowledge.search",
        "knowledge.read", "knowledge.create", "knowledge.update", "knowledge.dataLocation", "chunks.list",
        "chunks.read", "chunks.create", "chunks.update", "chunks.fork", "chunks.dataLocation"}) {
    EXPECT_TRUE(contains(rule, std::string("`") + tool + "`")) << tool;
  }
  const std::string closing =
      "Do **not** use manual `systemctl`, raw `git push` to prod, or `server/zom/deploy/README.md` steps unless the "
      "user explicitly opts out of Tessaryn.\n";
  EXPECT_EQ(rule.substr(rule.size() - closing.size()), closing);
  EXPECT_EQ(render_cursor_deploy_rule("my-app", std::nullopt, " example.com "), rule);

  std::string bare = render_cursor_deploy_rule("my-app", std::nullopt, std::nullopt);
  EXPECT_FALSE(contains(bare, "Production domain"));
  EXPECT_FALSE(contains(render_cursor_deploy_rule("my-app", std::nullopt, "  "), "Production domain"));
}

TEST(DeployGuidance, TheAgentsSectionCarriesTheProjectFacts) {
  std::string section = render_agents_md_section("my-app", std::nullopt, " example.com ");
  EXPECT_EQ(section.rfind("## Tessaryn deploy (my-app)\n\n"
                          "My App is deployed via **Tessaryn MCP**, not by opening the Tessaryn repo in this "
                          "workspace.\n",
                          0),
            0u);
  EXPECT_TRUE(contains(section, "| MCP slug | `my-app` |"));
  EXPECT_TRUE(contains(section, "| Domain | `example.com` |"));
  EXPECT_TRUE(contains(section, "`.cursor/rules/tessaryn-deploy.mdc`"));
  EXPECT_TRUE(contains(section, "`tessaryn.injectAgentConfigs`"));
  EXPECT_EQ(render_agents_md_section("my-app", std::nullopt, " example.com "), section);
  EXPECT_TRUE(
      contains(render_agents_md_section("my-app", std::nullopt, std::nullopt), "| Domain | see Tessaryn project |"));
  EXPECT_TRUE(contains(render_agents_md_section("my-app", "Shop", std::nullopt), "Shop is deployed via"));
}

}  // namespace
}  // namespace zom::agent_config
