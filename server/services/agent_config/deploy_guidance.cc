/*
 * Builds the two guidance texts by filling deploy templates with project facts. Both public
 * renderers trim the domain, turn it into the wording their own template needs, and hand it to one
 * shared helper that adds the slug, the shown name and the Library folder. The shown name comes
 * from the given name when it has visible text, otherwise from the slug. No state is kept between
 * calls, and the template is loaded anew for each one.
 */
#include "services/agent_config/deploy_guidance.h"

#include <cctype>
#include <utility>

#include "base/strings.h"
#include "services/deploy_kit/site.h"
#include "services/knowledge/operations.h"

namespace zom::agent_config {

namespace {

// Lowercases the whole word before raising its first letter, so "MY" becomes "My".
std::string capitalised(const std::string& word) {
  std::string out = str::lower(word);
  // The empty check guards out[0], and the unsigned char cast keeps toupper defined for bytes
  // above 127.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// A missing domain and a blank one both come out empty, so callers need a single test.
std::string trimmed_domain(const std::optional<std::string>& domain) {
  return domain ? str::trim(*domain) : std::string();
}

// Where the Library is on this machine, as the texts show it ("~/..." under the home folder `home`).
std::string library_shown(const std::filesystem::path& library, const std::filesystem::path& home) {
  return knowledge::display_path(library, home);
}

// The template `template_name` filled with the project's slug, shown name and Library folder, and with
// `domain` (its placeholder and the text it stands for).
std::string render_project_template(const char* template_name, const std::string& project_slug,
                                    const std::optional<std::string>& project_name,
                                    std::pair<std::string, std::string> domain, const std::filesystem::path& templates,
                                    const std::filesystem::path& library, const std::filesystem::path& home) {
  // The slug goes in as given; only the name passes through display_name. An error from loading
  // the template reaches the caller.
  return deploy_kit::render_template(deploy_kit::load_template(template_name, templates),
                                     {
                                         {"slug", project_slug},
                                         {"name", display_name(project_slug, project_name)},
                                         std::move(domain),
                                         {"library", library_shown(library, home)},
                                     });
}

}  // namespace

std::string display_name(const std::string& project_slug, const std::optional<std::string>& project_name) {
  std::string name = project_name ? str::trim(*project_name) : std::string();
  if (!name.empty()) return name;
  // Dashes become blanks first, so a slug that already holds blanks splits at those too: "my-app"
  // gives "my" and "app", then "My App".
  std::vector<std::string> words = str::split(str::replace_all(project_slug, "-", " "), ' ');
  for (auto& w : words) w = capitalised(w);
  return str::trim(str::join(words, " "));
}

std::string render_cursor_deploy_rule(const std::string& project_slug, const std::optional<std::string>& project_name,
                                      const std::optional<std::string>& project_domain,
                                      const std::filesystem::path& templates, const std::filesystem::path& library,
                                      const std::filesystem::path& home) {
  const std::string d = trimmed_domain(project_domain);
  // The value carries its own bullet and line feed, so without a domain the whole line disappears
  // instead of leaving an empty bullet.
  return render_project_template(kCursorDeployRuleTemplate, project_slug, project_name,
                                 {"domain_line", d.empty() ? "" : "- **Production domain**: `" + d + "`\n"}, templates,
                                 library, home);
}

std::string render_agents_md_section(const std::string& project_slug, const std::optional<std::string>& project_name,
                                     const std::optional<std::string>& project_domain,
                                     const std::filesystem::path& templates, const std::filesystem::path& library,
                                     const std::filesystem::path& home) {
  const std::string d = trimmed_domain(project_domain);
  // A table cell has to hold something, so a missing domain is replaced by a pointer to the
  // project, without the backticks a real domain gets.
  return render_project_template(kAgentsSectionTemplate, project_slug, project_name,
                                 {"domain_cell", d.empty() ? "see Tessaryn project" : "`" + d + "`"}, templates,
                                 library, home);
}

}  // namespace zom::agent_config
