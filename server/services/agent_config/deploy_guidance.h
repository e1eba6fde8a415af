// The deploy guidance a coding agent reads inside an app's project folder: the Cursor rule
// .cursor/rules/tessaryn-deploy.mdc and the product's section of AGENTS.md. Fixed prose with the
// project's slug, display name and domain put in; the same inputs always give the same text, so
// the writer can leave unchanged files alone.
#pragma once

#include <optional>
#include <string>

namespace zom::agent_config {

// The project name trimmed; when empty, the slug with "-" as blanks and each word capitalised.
std::string display_name(const std::string& project_slug, const std::optional<std::string>& project_name);

// The whole text of the Cursor deploy rule, ending with a line feed.
std::string render_cursor_deploy_rule(const std::string& project_slug, const std::optional<std::string>& project_name,
                                      const std::optional<std::string>& project_domain);

// The body of the managed AGENTS.md block (the writer adds the markers).
std::string render_agents_md_section(const std::string& project_slug, const std::optional<std::string>& project_name,
                                     const std::optional<std::string>& project_domain);

}  // namespace zom::agent_config
