// The deploy guidance a coding agent reads inside an app's project folder: the Cursor rule
// .cursor/rules/tessaryn-deploy.mdc and the product's section of AGENTS.md. Fixed prose, kept in two
// deploy templates, with the project's slug, display name and domain and the Library's folder
// (the user's Library, s.paths.library) put in; the same inputs always give the same text, so the writer can leave
// unchanged files alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "services/deploy_kit/site.h"

namespace zom::agent_config {

// The project name trimmed; when empty, the slug with "-" as blanks and each word capitalised.
std::string display_name(const std::string& project_slug, const std::optional<std::string>& project_name);

// The deploy templates of the two texts (in deploy_kit::templates_dir).
inline constexpr const char* kCursorDeployRuleTemplate = "cursor_deploy_rule.mdc.j2";
inline constexpr const char* kAgentsSectionTemplate = "agents_md_section.md.j2";

// The whole text of the Cursor deploy rule, ending with a line feed, from the template in `templates`;
// it names the user's Library at `library` (s.paths.library), "~/..." under `home` (s.paths.home). Throws
// std::runtime_error when the template is missing.
std::string render_cursor_deploy_rule(const std::string& project_slug, const std::optional<std::string>& project_name,
                                      const std::optional<std::string>& project_domain,
                                      const std::filesystem::path& templates, const std::filesystem::path& library,
                                      const std::filesystem::path& home);

// The body of the managed AGENTS.md block (the writer adds the markers). Throws as above.
std::string render_agents_md_section(const std::string& project_slug, const std::optional<std::string>& project_name,
                                     const std::optional<std::string>& project_domain,
                                     const std::filesystem::path& templates, const std::filesystem::path& library,
                                     const std::filesystem::path& home);

}  // namespace zom::agent_config
