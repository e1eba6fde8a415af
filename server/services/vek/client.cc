/*
 * Carries the backend's exchanges with the VEK node, in a strict and a best-effort form built on
 * one shared sender. The strict form, request, turns failures into exceptions and records in the
 * node's health cache whether an answer came; batch writes and the factory sync go through it and
 * turn those exceptions into outcomes or log lines. The best-effort form leaves the cache alone
 * and gives empty results, which the soft calls, project registration and the two reports build
 * on. Batch writes read the cache before each exchange, so a failure in one batch can spare the
 * later ones the wait. Tenant scoping is a separate step on the path, which callers take before
 * they send.
 */
#include "services/vek/client.h"

#include <utility>

#include "base/encoding.h"
#include "base/file_text.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "http/http_error.h"
#include "services/outbound/http_client.h"
#include "services/outbound/secret_rule.h"
#include "services/vek/status.h"

namespace zom::vek::client {

namespace {

auto& logger() { return log::named<"zom.vek_client">(); }

// Compact output with bad UTF-8 bytes replaced instead of thrown on. batch_write measures records
// with this same function, so its sizes agree with the bytes that send_to_node puts in the body.
std::string dump(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

// The one shape of an exchange with the node: its address, the attribution and secret headers, the body.
outbound::HttpResult send_to_node(const Node& node, const std::string& method, const std::string& path,
                                  const std::optional<json>& body, std::chrono::milliseconds timeout) {
  outbound::HttpRequest req;
  req.method = method;
  req.url = base_url(node.env()) + path;
  req.timeout = timeout;
  // This assigns the whole header list, so it has to stay ahead of the lines that append the
  // secret and the content type.
  req.headers = {{"x-olvanor-source-application", kProduct}, {"x-olvanor-actor", kProduct}};
  std::string secret = local_secret(node.folders().library);
  // The check takes the finished URL, path included, so req.url must be set before it.
  if (!secret.empty() && outbound::may_carry_secret(req.url)) req.headers.emplace_back(kSecretHeader, secret);
  if (body) {
    req.body = dump(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  return outbound::send(req);
}

// The reason can hold text from the HTTP library, so it is masked before it reaches the log.
void log_unreachable(const std::string& method, const std::string& path, const std::string& why) {
  logger()->debug("VEK {} {} unreachable: {}", method, path, redact::mask_sensitive_str(why));
}

// An empty string is still sent as ""; null is kept for a value that is absent.
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

bool answered_ok(const StatusAnswer& a) { return a.status && *a.status < 400; }

}  // namespace

std::string base_url(const Environment& env) {
  std::string v = env.vek_base_url;
  if (v.empty()) return kDefaultBaseUrl;
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

std::string local_secret(const std::filesystem::path& library) {
  // A file that cannot be read gives "", which send_to_node takes as no secret and sends no
  // header. Reading anew each time lets a changed secret take effect on the next exchange.
  return str::trim(file_text::read(library / ".vek-local-secret").value_or(""));
}

// Takes the node as non-const because the outcome is written to its health cache, unlike in
// request_with_status.
json request(Node& node, const std::string& method, const std::string& path, const std::optional<json>& body,
             std::chrono::milliseconds timeout) {
  outbound::HttpResult res = send_to_node(node, method, path, body, timeout);
  if (!res.ok()) {
    log_unreachable(method, path, std::string(outbound::failure_name(res.failure)) + ": " + res.error);
    // curl's text names hosts and protocol steps: the log gets it, the status the failure's kind.
    node.mark_unreachable("VEK request failed (" + std::string(outbound::failure_name(res.failure)) + ")");
    throw http::HttpError(503, "VEK service unavailable");
  }
  // Comes before the status check on purpose: a 404 or 500 still proves that the node is up, and
  // so does a success body that later fails to parse.
  node.mark_reachable();
  if (res.status >= 400) {
    std::string text = res.body.substr(0, 500);
    // The cut at 500 counts bytes and can split a character, for instance a two-byte one that
    // starts at the last kept byte. Dumping with replacement and parsing back turns the broken
    // piece into U+FFFD, so the error text can be put into JSON later.
    if (!auth::is_valid_utf8(text))
      text =
          json_reader::parse<json>(json(text).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
    throw http::HttpError(res.status, text);
  }
  if (res.body.empty()) return json::object();
  json parsed = json_reader::parse_or_discarded<json>(res.body);
  // This is not an HttpError, so it carries no status; send_batch reports it as 502.
  if (parsed.is_discarded()) throw std::runtime_error("VEK answered " + method + " " + path + " with no JSON");
  return parsed;
}

StatusAnswer request_with_status(const Node& node, const std::string& method, const std::string& path,
                                 const std::optional<json>& body, std::chrono::milliseconds timeout) {
  outbound::HttpResult res = send_to_node(node, method, path, body, timeout);
  if (!res.ok()) {
    log_unreachable(method, path, std::string(outbound::failure_name(res.failure)) + ": " + res.error);
    return StatusAnswer{};
  }
  json parsed = res.body.empty() ? json::object() : json_reader::parse_or_discarded<json>(res.body);
  // Error statuses are handled before the JSON check, so a 500 with an HTML page keeps its status
  // and loses just its body, while a 200 with the same page becomes an empty answer below.
  if (res.status >= 400) {
    if (parsed.is_discarded()) return StatusAnswer{res.status, std::nullopt};
    return StatusAnswer{res.status, std::move(parsed)};
  }
  if (parsed.is_discarded()) {
    log_unreachable(method, path, "the answer is not JSON (HTTP " + std::to_string(res.status) + ")");
    return StatusAnswer{};
  }
  return StatusAnswer{res.status, std::move(parsed)};
}

std::optional<json> soft_request(const Node& node, const std::string& method, const std::string& path,
                                 const std::optional<json>& body) {
  StatusAnswer a = request_with_status(node, method, path, body);
  if (!answered_ok(a)) return std::nullopt;
  // The body is set whenever the status passed, but it may be any JSON value, even null, so
  // callers check its type before use.
  return a.body;
}

std::optional<json> soft_post(const Node& node, const std::string& path, const json& body) {
  return soft_request(node, "POST", path, body);
}

std::optional<json> soft_get(const Node& node, const std::string& path) { return soft_request(node, "GET", path); }

namespace {

// One batch: the node's results, one per record, or its refusal of them all.
std::vector<BatchOutcome> send_batch(Node& node, const std::string& route, json entries) {
  // Taken now because entries is moved into the request below, and the count is needed afterwards
  // to check the answer.
  const size_t n = entries.size();
  std::vector<BatchOutcome> out(n);
  // Overwrites every outcome, including ones already filled in, so a batch refused as a whole
  // never looks partly stored.
  auto refuse_all = [&](int status, const std::string& text) {
    for (auto& o : out) o = {std::nullopt, status, text};
    return out;
  };
  try {
    // Asked for each batch, not once per write: when a batch gets no answer, request marks the
    // node unreachable, and later batches are refused at once while the cache says so, instead of
    // each waiting up to 120 s.
    require_vek_or_fail_fast(node);
    json answer = request(node, "POST", route, json{{"entries", std::move(entries)}}, kBatchTimeout);
    auto results = answer.find("results");
    // Results are matched to records by position alone, so a list of another length cannot be
    // assigned and the whole batch is refused.
    if (results == answer.end() || !results->is_array() || results->size() != n)
      return refuse_all(502, "VEK answered a batch without one result per record");
    for (size_t i = 0; i < n; ++i) {
      json& r = (*results)[i];
      if (r.is_object() && r.contains("entry") && r["entry"].is_object()) {
        // A stored record keeps status 0 and an empty error; callers tell success by entry being
        // set.
        out[i].entry = std::move(r["entry"]);
        continue;
      }
      // For example, {"status": 409, "error": "duplicate"} gives an outcome of 409 with that text,
      // while a result that is no object gives 502 with the general text.
      int status = r.is_object() ? r.value("status", 502) : 502;
      std::string text = r.is_object() && r.contains("error") && r["error"].is_string()
                             ? r["error"].get<std::string>()
                             : "VEK answered no entry for this record";
      out[i] = {std::nullopt, status, text.substr(0, 500)};
    }
  } catch (const http::HttpError& e) {
    // Keeps the node's own status, or the 503 of a failed exchange or of the fail-fast check;
    // other exceptions become 502 below.
    return refuse_all(e.status(), e.what());
  } catch (const std::exception& e) {
    return refuse_all(502, e.what());
  }
  return out;
}

}  // namespace

std::vector<BatchOutcome> batch_write(Node& node, const std::string& route, const std::vector<json>& records) {
  // The body around a batch's records: {"entries":[...]}.
  constexpr size_t kFrame = 16;
  // The frame itself is 14 bytes, so kFrame leaves two spare. The outcomes are sized up front
  // because they are filled by index, not in order of arrival.
  std::vector<BatchOutcome> out(records.size());
  std::vector<size_t> sent;  // the indices of the records in the batch, in order
  json batch = json::array();
  size_t bytes = 0;
  auto flush = [&] {
    // Covers an empty input and one whose records were all too large, where the final flush has
    // nothing to send.
    if (batch.empty()) return;
    // The exchange leaves a fresh empty array behind, ready for the next record, while the old one
    // moves into the request.
    std::vector<BatchOutcome> got = send_batch(node, route, std::exchange(batch, json::array()));
    // Refused records leave gaps: if record 1 of three is too large, sent is {0, 2} and got[1]
    // belongs in out[2].
    for (size_t k = 0; k < got.size(); ++k) out[sent[k]] = std::move(got[k]);
    sent.clear();
    bytes = 0;
  };
  for (size_t i = 0; i < records.size(); ++i) {
    // The extra byte stands for the comma between records.
    size_t size = dump(records[i]).size() + 1;
    if (size + kFrame > kNodeBodyBytes) {
      out[i] = {std::nullopt, 413, "Request body too large"};
      continue;
    }
    // Flushes before adding, so the record that would overflow starts the next batch: after one of
    // 3 MiB, one of 2 MiB would pass the 4 MiB limit and waits. The empty check lets a 6 MiB
    // record through as a batch of one, and the record after it triggers the flush. By count,
    // 2,500 small records go as 1,000, 1,000 and 500.
    if (!batch.empty() && (batch.size() >= kBatchRecords || bytes + size + kFrame > kBatchBytes)) flush();
    batch.push_back(records[i]);
    sent.push_back(i);
    bytes += size;
  }
  // Sends the last batch, which no further record pushes out.
  flush();
  return out;
}

std::optional<std::string> scope_of(const tenant::Tenant& tenant) {
  if (tenant.whole_instance()) return std::nullopt;
  return tenant.require_org();
}

std::string with_scope(const std::string& path, const tenant::Tenant& tenant) {
  std::optional<std::string> scope = scope_of(tenant);
  if (!scope) return path;
  // With the scope "acme", "/v1/notes" gets "?scope=acme" and "/v1/notes?limit=5" gets
  // "&scope=acme". Encoding keeps an "&" or "=" inside an id from changing the query.
  return path + (path.find('?') == std::string::npos ? "?" : "&") + "scope=" + auth::percent_encode(*scope);
}

void require_vek_or_fail_fast(const Node& node) {
  if (!node.is_known_healthy()) throw http::HttpError(503, kFailFastText);
}

void sync_factory_entries(Node& node, const std::string& route, const json& entries, const std::string& product) {
  // Returns before any contact, so an empty list leaves the health cache as it was.
  if (!entries.is_array() || entries.empty()) return;
  try {
    // Goes out as one request under the default 4 s limit, without batching and without asking the
    // health cache first, so the answer can mark a node reachable again.
    json answer = request(node, "POST", route, json{{"product", product}, {"entries", entries}});
    json errors = answer.contains("errors") ? answer["errors"] : json::array();
    // A count that the answer lacks is logged as null instead of failing the sync.
    logger()->info("factory_vek_sync: {} synced={}/{} errors={}", route, answer.value("synced", json()).dump(),
                   answer.value("total", json()).dump(), errors.dump());
  } catch (const std::exception& e) {
    logger()->info("factory_vek_sync: {} skipped (VEK unavailable?): {}", route, redact::mask_sensitive_str(e.what()));
  }
}

std::optional<std::string> ensure_vek_project_registration(const Node& node, const ProjectRegistration& project) {
  json body = {{"name", project.name}, {"tessarynProjectId", project.tessaryn_project_id}};
  if (!project.description.empty()) body["description"] = project.description;
  // A remote can hold a user name and token ahead of the host; they are dropped before the address
  // leaves for the node.
  if (!project.git_remote.empty()) body["gitRemote"] = outbound::without_user_info(project.git_remote);
  if (!project.created_by.empty()) body["createdBy"] = project.created_by;
  if (!project.tags.empty()) body["tags"] = project.tags;
  std::optional<json> answer = soft_post(node, "/v1/projects/ensure", body);
  if (!answer || !answer->is_object()) return std::nullopt;
  auto p = answer->find("project");
  if (p == answer->end() || !p->is_object()) return std::nullopt;
  auto id = p->find("id");
  if (id == p->end()) return std::nullopt;
  // An empty id is treated as missing, so a caller that gets a value can use it as a key. A whole
  // number such as 42 is returned as "42" by the next line.
  if (id->is_string() && !id->get_ref<const std::string&>().empty()) return id->get<std::string>();
  if (id->is_number_integer()) return id->dump();
  return std::nullopt;
}

bool record_deployment(const Node& node, const DeploymentEvent& event) {
  json body = {{"tessarynProjectId", text_or_null(event.tessaryn_project_id)},
               {"environment", event.environment.empty() ? "production" : event.environment},
               {"commitSha", event.commit_sha.empty() ? "unknown" : event.commit_sha},
               {"status", event.status},
               {"correlationId", text_or_null(event.correlation_id)},
               {"taskId", text_or_null(event.task_id)},
               {"payload", event.payload.is_object() ? event.payload : json::object()}};
  // The body is ignored but must still parse: an empty 204 gives true, while a 200 with the plain
  // text OK has no status left and gives false.
  return answered_ok(request_with_status(node, "POST", "/v1/deployment-events", body));
}

bool record_health(const Node& node, const HealthResult& result) {
  json body = {{"tessarynProjectId", text_or_null(result.tessaryn_project_id)},
               {"status", result.status},
               {"name", result.name.empty() ? "service" : result.name},
               {"detail", text_or_null(result.detail)},
               {"correlationId", text_or_null(result.correlation_id)}};
  // Judged as in record_deployment; false covers both a refusal and no answer, and the caller
  // cannot tell which.
  return answered_ok(request_with_status(node, "POST", "/v1/health-results", body));
}

}  // namespace zom::vek::client
