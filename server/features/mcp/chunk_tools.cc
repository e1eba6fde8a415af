// The chunk tools (chunks.*): the chunk operations of services/chunks/chunks.h, called in process
// for the call's tenant (the caller's organisation in self-host mode: the chunks its own screens show),
// their answers passed on as they come and their refusals with the status code (in_scope).
#include "base/json_access.h"
#include "base/strings.h"
#include "features/mcp/caller_scope.h"
#include "features/mcp/content_knowledge.h"
#include "features/mcp/tool.h"
#include "services/chunks/chunks.h"

namespace zom::mcp {

namespace ja = json_access;

namespace {

namespace kb = knowledge;

// A given argument as trimmed text (other values as JSON); none when missing or null.
std::optional<std::string> trimmed(const json& v) {
  // Blank text stays a value: "  " gives "", not none. chunks.update relies on the difference,
  // because an empty `extends` is a change while a missing one is not; callers that need a text
  // test for empty() themselves.
  if (v.is_null()) return std::nullopt;
  return str::trim(ja::as_text(v));
}

// Each value as text, trimmed, blanks dropped.
std::vector<std::string> clean_tags(const json& value) {
  std::vector<std::string> out;
  // A value that is no array, such as the null of an explicit "tags": null, gives an empty list
  // rather than an error.
  if (!value.is_array()) return out;
  for (const auto& t : value) {
    std::string s = str::trim(ja::as_text(t));
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

// Declares an argument, whereas the function of the same name in caller_scope.h reads one from a
// call; the parameter lists keep the two overloads apart. The nullptr is the declared default
// value.
Arg text_arg(std::string name, bool required, std::string description) {
  return {std::move(name), ArgType::kString, required, nullptr, std::move(description)};
}

// Starts with a space because chunk_tool joins it straight onto the description's last sentence.
constexpr const char* kRefHint =
    " Prefer short refs such as chk-0012 (an extension of it gets a child ref such as chk-0012a); fork a factory "
    "chunk before editing it.";

// A tool whose description ends with the hint on short refs.
Tool chunk_tool(const char* name, const char* description, std::vector<Arg> args, bool read_only,
                std::function<json(const Call&)> run) {
  // Filled field by field, so whatever is not set here keeps the default that Tool gives it.
  Tool t;
  t.name = name;
  t.description = std::string(description) + kRefHint;
  t.args = std::move(args);
  t.read_only = read_only;
  t.run = std::move(run);
  return t;
}

}  // namespace

// The order of the pushes is the order of the list, and the test compares the names in that order.
// The run functions capture nothing: services, tenant and arguments all come from the Call, so the
// list can be built before any call exists.
std::vector<Tool> chunk_tools() {
  std::vector<Tool> tools;
  tools.push_back(chunk_tool("chunks.list",
                             "List reusable implementation chunks (code scaffolds, configuration templates, runbook "
                             "snippets) with their short refs.",
                             {}, true, [](const Call& c) {
                               // in_scope is the inner call, so offline_as_error receives a
                               // finished answer in which refusals are already JSON. With the node
                               // down the agent then gets a tool error instead of an empty list.
                               // Capturing by reference works because in_scope runs the work
                               // before it returns.
                               return offline_as_error(
                                   in_scope(c, [&](const tenant::Tenant& t) { return kb::list_chunks(c.s, t); }));
                             }));
  tools.push_back(chunk_tool("chunks.read", "Read one chunk with its content, by short ref or id.",
                             {text_arg("chunk_id", true, "Short ref (chk-0012) or id")}, true, [](const Call& c) {
                               std::string id = trimmed(ja::member(c.args, "chunk_id")).value_or("");
                               // The schema's required flag does not rule out a blank id, so " "
                               // is trimmed to "" and refused before any lookup.
                               if (id.empty()) return error_answer("chunk_id is required");
                               // Only the offline answer is changed by the wrapper: a factory
                               // chunk that can be read from its seed file still comes back with
                               // its content while the node is down.
                               return offline_as_error(
                                   in_scope(c, [&](const tenant::Tenant& t) { return kb::get_chunk(c.s, t, id); }));
                             }));
  tools.push_back(chunk_tool(
      "chunks.create", "Save a reusable chunk. Give `extends` (a parent's short ref or id) to make it an extension.",
      {text_arg("title", true, "Title"),
       text_arg("content", true, "Markdown body"),
       {"tags", ArgType::kArray, false, nullptr, "Tags"},
       text_arg("extends", false, "Parent short ref or id")},
      false, [](const Call& c) {
        kb::ChunkFields f;
        f.title = trimmed(ja::member(c.args, "title")).value_or("");
        f.content = trimmed(ja::member(c.args, "content")).value_or("");
        // Both optionals were set through value_or just above, so they can be dereferenced here. A
        // title of "  " has become "" and is refused.
        if (f.title->empty() || f.content->empty()) return error_answer("title and content are required.");
        // The default array stands in only for a missing key. Tags are thus set on each create, if
        // only to an empty list, whereas chunks.update leaves them unset when not given.
        f.tags = clean_tags(c.args.value("tags", json::array()));
        // Stays none when not given, which makes a root chunk. Trimming lets " chk-0001 " find its
        // parent.
        f.extends = trimmed(ja::member(c.args, "extends"));
        // Not wrapped in offline_as_error: a change that fails because the node is down answers
        // with status_code 503, as the operation's refusal.
        return in_scope(c, [&](const tenant::Tenant& t) { return kb::create_chunk(c.s, t, f); });
      }));
  tools.push_back(chunk_tool("chunks.update",
                             "Change a user chunk; fields not given stay as they are. An empty `extends` makes it "
                             "a root chunk.",
                             {text_arg("chunk_id", true, "Short ref (chk-0012) or id"),
                              text_arg("title", false, "New title"),
                              text_arg("content", false, "New Markdown body"),
                              {"tags", ArgType::kArray, false, nullptr, "New tags"},
                              text_arg("extends", false, "New parent short ref or id; empty: none")},
                             false, [](const Call& c) {
                               std::string id = trimmed(ja::member(c.args, "chunk_id")).value_or("");
                               if (id.empty()) return error_answer("chunk_id is required.");
                               kb::ChunkFields f;
                               // No value_or here: none means "leave as it is", and "" is handed
                               // on as a given value.
                               f.title = trimmed(ja::member(c.args, "title"));
                               f.content = trimmed(ja::member(c.args, "content"));
                               f.extends = trimmed(ja::member(c.args, "extends"));
                               // contains comes first because operator[] on a const JSON object
                               // requires the key to exist. An explicit null counts as not given,
                               // while [] is a given, empty list.
                               if (c.args.contains("tags") && !c.args["tags"].is_null())
                                 f.tags = clean_tags(c.args["tags"]);
                               // Tests whether the fields are set, not whether they hold text, so
                               // {"extends": ""} alone is a valid change and a chunk_id alone is
                               // refused.
                               if (!f.title && !f.content && !f.extends && !f.tags)
                                 return error_answer("At least one field must be provided.");
                               return in_scope(
                                   c, [&](const tenant::Tenant& t) { return kb::update_chunk(c.s, t, id, f); });
                             }));
  tools.push_back(chunk_tool("chunks.fork",
                             "Copy a chunk (factory chunks included) into a new user chunk beside it, to edit.",
                             {text_arg("chunk_id", true, "Short ref (chk-0012) or id")}, false, [](const Call& c) {
                               std::string id = trimmed(ja::member(c.args, "chunk_id")).value_or("");
                               if (id.empty()) return error_answer("chunk_id is required.");
                               // The fork's ref is chosen by the operation: a fork of chk-0001a
                               // becomes chk-0001b, as the test shows.
                               return in_scope(c, [&](const tenant::Tenant& t) { return kb::fork_chunk(c.s, t, id); });
                             }));
  // Built directly rather than with chunk_tool, so its description carries no hint on refs; the
  // tool takes no arguments.
  tools.push_back({"chunks.dataLocation",
                   "Where user and factory chunks are kept on this computer.",
                   {},
                   true,
                   false,
                   [](const Call& c) {
                     return in_scope(c,
                                     [&](const tenant::Tenant& t) { return kb::chunks_data_location(c.s.paths, t); });
                   }});
  return tools;
}

}  // namespace zom::mcp
