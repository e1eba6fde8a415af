/*
 * Answers MCP requests that arrive as JSON-RPC messages in HTTP POST bodies. post() checks the
 * headers, then the body, then the id and method, and answers the method itself or passes a
 * tools/call on. call_tool settles who is calling, checks the arguments and writes the audit line,
 * while run_tool applies the administrator rule and turns a tool's exception into an error answer.
 * The constructor fills the tool table, the name index and the ready-made tools/list text once,
 * and the const request methods only read them.
 */
#include "features/mcp/endpoint.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "auth/instance_mode.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/version.h"
#include "http/error_bodies.h"
#include "http/http_error.h"

namespace zom::mcp {

// Sent as `instructions` in the initialize result. The adjacent literals are joined into one text,
// so a piece that ends mid-sentence needs its trailing space.
const char* const kInstructions =
    "Tessaryn manages this user's projects, servers and deployments. Some clients load MCP tool definitions "
    "lazily: if you do not see Tessaryn tools, search your available tools for 'tessaryn' before concluding they "
    "are unavailable. Use projects.list (projects_list in some clients) to find project ids and slugs; never "
    "hardcode them. Only start deploys, rollbacks, migrations, remote commands or remote file writes when the user "
    "explicitly asks for that action. If a call reports that Tessaryn's backend is not running, ask the user to "
    "open the Tessaryn app; never try to start a backend yourself.";

namespace {

auto& logger() { return log::named<"zom.mcp">(); }

// Error codes defined by JSON-RPC 2.0. kInvalidRequest also serves for refused headers, where the
// HTTP status tells the cases apart.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

http::Response json_text(std::string body, int status) {
  return http::Response::text(std::move(body), "application/json", status);
}

// A JSON-RPC error answer; `id` null when the request's id is unknown.
http::Response rpc_error(int status, const json& id, int code, const std::string& message) {
  // The HTTP status and the JSON-RPC code are independent: post() uses 4xx until it has accepted
  // the request's id, and 200 with an error body from then on.
  json body = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  return json_text(ascii_json(body), status);
}

// A JSON-RPC result answer around a result already written as JSON text.
http::Response rpc_result(const json& id, const std::string& result_text) {
  // `result_text` is pasted in unparsed, so it must be one complete JSON value. Id 7 with "{}"
  // gives {"jsonrpc":"2.0","id":7,"result":{}}.
  return json_text("{\"jsonrpc\":\"2.0\",\"id\":" + ascii_json(id) + ",\"result\":" + result_text + "}", 200);
}

// Without a semicolon find() gives npos and the whole value is kept. "Application/JSON;
// charset=utf-8" becomes "application/json".
std::string media_type(const std::string& value) { return str::lower(str::trim(value.substr(0, value.find(';')))); }

// Parameters are cut off by media_type, so quality values play no part: "text/event-stream,
// application/json;q=0.1" is accepted.
bool accepts_json(const std::string& accept) {
  for (const std::string& part : str::split(accept, ',')) {
    std::string t = media_type(part);
    if (t == "application/json" || t == "*/*" || t == "application/*") return true;
  }
  return false;
}

bool known_version(const std::string& v) {
  return std::any_of(std::begin(kProtocolVersions), std::end(kProtocolVersions),
                     [&](const char* known) { return v == known; });
}

// The JSON Schema name of a type. Null for kAny means "no type to state", and value_schema relies
// on that to leave the type out.
const char* type_name(ArgType t) {
  switch (t) {
    case ArgType::kString: return "string";
    case ArgType::kInteger: return "integer";
    case ArgType::kNumber: return "number";
    case ArgType::kBoolean: return "boolean";
    case ArgType::kArray: return "array";
    case ArgType::kObject: return "object";
    case ArgType::kAny: return nullptr;
  }
  return nullptr;
}

// Completes the sentence "Argument 'x' must be ..." in check_arguments.
const char* type_words(ArgType t) {
  switch (t) {
    case ArgType::kString: return "a text";
    case ArgType::kInteger: return "an integer";
    case ArgType::kNumber: return "a number";
    case ArgType::kBoolean: return "true or false";
    case ArgType::kArray: return "a list";
    case ArgType::kObject: return "an object";
    case ArgType::kAny: return "a value";
  }
  return "a value";
}

// The value as the type wants it, or none. A whole number written with a fraction (3.0) is an integer.
std::optional<json> typed(const json& v, ArgType t) {
  switch (t) {
    case ArgType::kString: return v.is_string() ? std::optional<json>(v) : std::nullopt;
    case ArgType::kInteger:
      if (v.is_number_integer()) return v;
      if (v.is_number_float()) {
        double d = v.get<double>();
        // Below 9.0e15, which is under 2^53, a double holds whole numbers exactly and the cast to
        // int64_t cannot overflow. 3.0 becomes 3, while 2.5, 1e16 and infinity give none.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) return json(static_cast<int64_t>(d));
      }
      return std::nullopt;
    // Integers pass here too and keep their integer form.
    case ArgType::kNumber: return v.is_number() ? std::optional<json>(v) : std::nullopt;
    case ArgType::kBoolean: return v.is_boolean() ? std::optional<json>(v) : std::nullopt;
    case ArgType::kArray: return v.is_array() ? std::optional<json>(v) : std::nullopt;
    case ArgType::kObject: return v.is_object() ? std::optional<json>(v) : std::nullopt;
    case ArgType::kAny: return v;
  }
  return std::nullopt;
}

// The shape of a tools/call result. A failed tool is reported through isError inside a successful
// JSON-RPC result, not as a JSON-RPC error. json::array makes the list explicit instead of leaving
// nested braces to be read as an object or an array.
json text_content(const std::string& text, bool is_error) {
  return {{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"isError", is_error}};
}

std::string caller_name(const Call& c) {
  // `caller` is an optional, so it is tested before each use below. An agent key is logged with
  // its owner, as in "agent-key:k1 (alice)".
  if (!c.caller) return "local";
  if (c.caller->is_agent_key()) return "agent-key:" + *c.caller->agent_key_id + " (" + c.caller->username + ")";
  return c.caller->username;
}

// What the audit line adds for the tools that change a server: the connection and the masked command or path.
std::string audit_detail(const std::string& tool, const json& args) {
  auto text = [&](const char* key) {
    auto it = args.find(key);
    std::string v = it != args.end() && it->is_string() ? it->get<std::string>() : "";
    // Masking comes before the cut to 200 bytes, so the masker sees the whole value and not a
    // secret chopped in half. Line breaks become spaces to keep one call on one log line.
    v = redact::mask_sensitive_str(v);
    for (char& ch : v)
      if (ch == '\n' || ch == '\r') ch = ' ';
    if (v.size() > 200) v = v.substr(0, 200) + "...";
    return v;
  };
  // `args` are the checked arguments. After a failed check they are still an empty object, so the
  // fields are logged empty.
  if (tool == "server.exec") return " connection=" + text("connection_id") + " command=" + text("command");
  if (tool == "server.fileWrite") return " connection=" + text("connection_id") + " path=" + text("path");
  return "";
}

}  // namespace

std::string ascii_json(const json& value, int indent) {
  // The `true` asks for ASCII output. The replace handler matters because dump() by default throws
  // on invalid UTF-8, and one bad byte in a tool's output would then cost the whole answer.
  return value.dump(indent, ' ', true, json::error_handler_t::replace);
}

namespace {

// The schema of one value of the argument's type: an array names its elements, kAny the type it
// asks for (nothing when it names none).
json value_schema(const Arg& a) {
  // For kAny, `schema_type` only informs the client: typed() goes by `type` and lets every value
  // through.
  const char* t = type_name(a.type == ArgType::kAny ? a.schema_type : a.type);
  if (!t) return json::object();
  json v = {{"type", t}};
  if (a.type == ArgType::kArray) {
    // The element type is only advertised as well. typed() checks that the value is an array, not
    // what it contains.
    const char* item = type_name(a.items);
    v["items"] = item ? json{{"type", item}} : json::object();
  }
  if (a.type == ArgType::kObject) v["properties"] = json::object();
  return v;
}

}  // namespace

// Builds one property per argument in one of three shapes. A required string gives
// {"type":"string"}, an optional integer with default 10 gives {"type":"integer","default":10},
// and an optional string without a default gives an anyOf of string and null with default null.
json input_schema(const std::vector<Arg>& args) {
  json properties = json::object();
  json required = json::array();
  for (const Arg& a : args) {
    json v = value_schema(a);
    json p = json::object();
    if (a.required) {
      p = v;
      required.push_back(a.name);
    } else if (a.default_value.is_null()) {
      // An empty `v` already admits every value, null included, so it needs no anyOf.
      if (!v.empty()) p["anyOf"] = json::array({v, {{"type", "null"}}});
      p["default"] = nullptr;
    } else {
      p = v;
      p["default"] = a.default_value;
    }
    if (!a.description.empty()) p["description"] = a.description;
    properties[a.name] = std::move(p);
  }
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// Walks the declared list, not the given object, so arguments the tool does not declare are
// dropped. It stops at the first problem, leaving `args` half filled, so callers must look at
// `problem` first.
CheckedArgs check_arguments(const std::vector<Arg>& list, const json& given) {
  CheckedArgs out{json::object(), ""};
  for (const Arg& a : list) {
    // When `given` is not an object, end() merely gives `it` a value. The is_object test on the
    // next line keeps it from being dereferenced.
    auto it = given.is_object() ? given.find(a.name) : given.end();
    bool present = given.is_object() && it != given.end() && !it->is_null();
    if (!present) {
      if (a.required) {
        out.problem = "Missing required argument '" + a.name + "'.";
        return out;
      }
      // The default may itself be null. The key is set all the same, so after a successful check
      // every declared name is present in `args`.
      out.args[a.name] = a.default_value;
      continue;
    }
    std::optional<json> v = typed(*it, a.type);
    if (!v) {
      out.problem = "Argument '" + a.name + "' must be " + type_words(a.type) + ".";
      return out;
    }
    out.args[a.name] = std::move(*v);
  }
  return out;
}

// rfind with position 0 is a "starts with" test, so a new tool named under "server." falls under
// the rule without a change here.
bool needs_administrator(const std::string& tool) {
  return tool == "deploy.start" || tool == "deploy_start" || tool == "tessaryn.injectAgentConfigs" ||
         tool.rfind("server.", 0) == 0;
}

Endpoint::Endpoint(Services& s, std::vector<Tool> tools) : s_(s), tools_(std::move(tools)) {
  json list = json::array();
  for (size_t i = 0; i < tools_.size(); ++i) {
    const Tool& t = tools_[i];
    // The index stores positions in `tools_`, so that vector must not be reordered afterwards.
    // emplace returns false when the name is already there.
    if (!index_.emplace(t.name, i).second) throw std::logic_error("MCP tool '" + t.name + "' is listed twice");
    json annotations = {{"readOnlyHint", t.read_only}};
    // In MCP the destructive hint has meaning only for tools that are not read-only.
    if (!t.read_only) annotations["destructiveHint"] = t.destructive;
    list.push_back({{"name", t.name},
                    {"description", t.description},
                    {"inputSchema", input_schema(t.args)},
                    {"annotations", std::move(annotations)}});
  }
  tools_list_ = ascii_json(json{{"tools", std::move(list)}});
}

http::Response Endpoint::post(http::Request& req) const {
  // Content-Type is mandatory, whereas Accept and MCP-Protocol-Version are judged only when the
  // client sends them.
  auto content_type = req.header("Content-Type");
  if (!content_type || media_type(*content_type) != "application/json")
    return rpc_error(415, nullptr, kInvalidRequest, "Unsupported Media Type: Content-Type must be application/json");
  if (auto accept = req.header("Accept"); accept && !accepts_json(*accept))
    return rpc_error(406, nullptr, kInvalidRequest, "Not Acceptable: Client must accept application/json");
  if (auto v = req.header("MCP-Protocol-Version"); v && !known_version(str::trim(*v)))
    return rpc_error(400, nullptr, kInvalidRequest, "Bad Request: Unsupported protocol version: " + str::trim(*v));

  json message = json_reader::parse_or_discarded<json>(req.body);
  if (message.is_discarded()) return rpc_error(400, nullptr, kParseError, "Parse error");
  if (message.is_array()) return rpc_error(400, nullptr, kInvalidRequest, "Invalid Request: batches are not supported");
  // The object test must come first, because value() throws on anything else. A missing "jsonrpc"
  // reads as null and fails the comparison.
  if (!message.is_object() || message.value("jsonrpc", json()) != "2.0")
    return rpc_error(400, nullptr, kInvalidRequest, "Invalid Request: not a JSON-RPC 2.0 message");

  auto id_it = message.find("id");
  auto method_it = message.find("method");
  // A null id counts as no id, so {"id":null,"method":"ping"} is taken as a notification.
  bool has_id = id_it != message.end() && !id_it->is_null();
  if (method_it == message.end()) {
    // A client's answer to a request of ours: we send none, so there is nothing to match it with.
    if (has_id && (message.contains("result") || message.contains("error"))) return http::Response::no_content(202);
    return rpc_error(400, nullptr, kInvalidRequest, "Invalid Request: no method");
  }
  if (!method_it->is_string()) return rpc_error(400, nullptr, kInvalidRequest, "Invalid Request: method is not text");
  if (has_id && !id_it->is_string() && !id_it->is_number_integer())
    return rpc_error(400, nullptr, kInvalidRequest, "Invalid Request: id must be text or an integer");
  // This return precedes the dispatch, so a tools/call sent without an id runs no tool.
  if (!has_id) return http::Response::no_content(202);  // a notification (notifications/initialized, ...)

  // `id` and `method` refer into `message`, which must stay alive and unchanged until the answer
  // is built.
  const json& id = *id_it;
  const std::string& method = method_it->get_ref<const std::string&>();
  json params = message.value("params", json::object());
  if (params.is_null()) params = json::object();
  if (!params.is_object()) return rpc_error(200, id, kInvalidParams, "Invalid params: params must be an object");

  if (method == "initialize") {
    // contains() is asked first because operator[] on a non-const object would insert the missing
    // key.
    std::string asked = params.contains("protocolVersion") && params["protocolVersion"].is_string()
                            ? params["protocolVersion"].get<std::string>()
                            : "";
    json result = {{"protocolVersion", known_version(asked) ? asked : kProtocolVersions[0]},
                   {"capabilities", {{"tools", {{"listChanged", false}}}}},
                   {"serverInfo", {{"name", "Tessaryn"}, {"version", s_.product.version()}}},
                   {"instructions", kInstructions}};
    return rpc_result(id, ascii_json(result));
  }
  if (method == "ping") return rpc_result(id, "{}");
  if (method == "tools/list") return rpc_result(id, tools_list_);
  if (method == "tools/call") {
    auto name = params.find("name");
    if (name == params.end() || !name->is_string())
      return rpc_error(200, id, kInvalidParams, "Invalid params: a tool name is required");
    // call_tool looks the name up with at(), which throws for an unknown one, so this check has to
    // stand before it.
    if (!index_.count(name->get<std::string>()))
      return rpc_error(200, id, kInvalidParams, "Unknown tool: " + name->get<std::string>());
    if (params.contains("arguments") && !params["arguments"].is_null() && !params["arguments"].is_object())
      return rpc_error(200, id, kInvalidParams, "Invalid params: arguments must be an object");
    return rpc_result(id, ascii_json(call_tool(req, params)));
  }
  return rpc_error(200, id, kMethodNotFound, "Method not found: " + method);
}

// Expects post() to have checked that params["name"] is text and in the index.
json Endpoint::call_tool(http::Request& req, const json& params) const {
  const Tool& tool = tools_[index_.at(params["name"].get<std::string>())];
  auto started = std::chrono::steady_clock::now();
  Call call{.s = s_, .request = req, .args = json::object()};
  call.self_host = s_.instance_mode.self_host();
  if (call.self_host) {
    // The route's guard admitted a signed-in caller; an account removed since answers as nobody.
    try {
      call.caller = s_.auth.get_optional_current_user(req);
    } catch (const http::HttpError&) {
      // Only an HttpError means "nobody". Other exceptions leave call_tool.
      call.caller.reset();
    }
    call.is_admin = call.caller && s_.auth.is_administrator(*call.caller);
  }

  std::string outcome;
  json answer;
  // An explicit null for "arguments" comes through as null, not as the default object.
  // check_arguments treats both as no arguments given.
  CheckedArgs checked = check_arguments(tool.args, params.value("arguments", json::object()));
  if (!checked.problem.empty()) {
    answer = text_content("Invalid arguments for tool " + tool.name + ": " + checked.problem, true);
    outcome = "invalid arguments";
  } else {
    call.args = std::move(checked.args);
    json result = run_tool(tool, call);
    // "_tool_error" is run_tool's private mark for an exception. A tool's own {"status":"error"}
    // stays an ordinary answer with isError false, and its status only becomes the logged outcome.
    if (result.contains("_tool_error")) {
      answer = text_content(result["_tool_error"].get<std::string>(), true);
      outcome = "tool error";
    } else {
      outcome = result.is_object() && result.contains("status") && result["status"].is_string()
                    ? result["status"].get<std::string>()
                    : "answered";
      answer = text_content(ascii_json(result, 2), false);
    }
  }
  // The duration also covers the caller lookup and the argument check. steady_clock is unaffected
  // by changes to the system time.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  logger()->info("MCP tool call tool={} caller={} outcome={} duration_ms={}{}", tool.name, caller_name(call), outcome,
                 ms, audit_detail(tool.name, call.args));
  return answer;
}

json Endpoint::run_tool(const Tool& tool, Call& call) const {
  // Checked before the tool is entered, so a refused call has no effects. The refusal is a normal
  // result, not a "_tool_error".
  if (call.self_host && needs_administrator(tool.name) && !call.is_admin)
    return http::status_error_body("Only administrators can use remote server install.");
  try {
    return tool.run(call);
  } catch (const std::exception& e) {
    // The exception's text goes to the log, in redacted form. The client gets a fixed sentence
    // that names only the tool.
    logger()->error("MCP tool {} failed: {}", tool.name, redact::safe_error_message(e));
    return {
        {"_tool_error", "Error executing tool " + tool.name + ": the tool failed unexpectedly (see the backend log)."}};
  }
}

http::Response method_not_allowed(http::Request&) {
  http::Response res = rpc_error(405, nullptr, -32000, "Method Not Allowed: this endpoint answers POST only");
  res.set_header("Allow", "POST");
  return res;
}

}  // namespace zom::mcp
