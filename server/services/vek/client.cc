#include "services/vek/client.h"

#include <utility>

#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/redact.h"
#include "http/http_error.h"
#include "services/outbound/http_client.h"
#include "services/outbound/secret_rule.h"
#include "services/vek/bridge.h"
#include "services/vek/status.h"

namespace zom::vek::client {

namespace {

auto& logger() { return log::named<"zom.vek_client">(); }

}  // namespace

json request(Node& node, const std::string& method, const std::string& path, const std::optional<json>& body,
             std::chrono::milliseconds timeout) {
  outbound::HttpRequest req;
  req.method = method;
  req.url = base_url(node.env()) + path;
  req.timeout = timeout;
  req.headers = {{"x-olvanor-source-application", kProduct}, {"x-olvanor-actor", kProduct}};
  std::string secret = local_secret(node.folders().library);
  if (!secret.empty() && outbound::may_carry_secret(req.url)) req.headers.emplace_back(kSecretHeader, secret);
  if (body) {
    req.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  outbound::HttpResult res = outbound::send(req);
  if (!res.ok()) {
    std::string why = std::string(outbound::failure_name(res.failure)) + ": " + redact::mask_sensitive_str(res.error);
    logger()->debug("VEK {} {} unreachable: {}", method, path, why);
    // curl's text names hosts and protocol steps: the log gets it, the status the failure's kind.
    node.mark_unreachable("VEK request failed (" + std::string(outbound::failure_name(res.failure)) + ")");
    throw http::HttpError(503, "VEK service unavailable");
  }
  node.mark_reachable();
  if (res.status >= 400) {
    std::string text = res.body.substr(0, 500);
    if (!auth::is_valid_utf8(text))
      text =
          json_reader::parse<json>(json(text).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
    throw http::HttpError(res.status, text);
  }
  if (res.body.empty()) return json::object();
  json parsed = json_reader::parse_or_discarded<json>(res.body);
  if (parsed.is_discarded()) throw std::runtime_error("VEK answered " + method + " " + path + " with no JSON");
  return parsed;
}

namespace {

// One batch: the node's results, one per record, or its refusal of them all.
std::vector<BatchOutcome> send_batch(Node& node, const std::string& route, json entries) {
  const size_t n = entries.size();
  std::vector<BatchOutcome> out(n);
  auto refuse_all = [&](int status, const std::string& text) {
    for (auto& o : out) o = {std::nullopt, status, text};
    return out;
  };
  try {
    require_vek_or_fail_fast(node);
    json answer = request(node, "POST", route, json{{"entries", std::move(entries)}}, kBatchTimeout);
    auto results = answer.find("results");
    if (results == answer.end() || !results->is_array() || results->size() != n)
      return refuse_all(502, "VEK answered a batch without one result per record");
    for (size_t i = 0; i < n; ++i) {
      json& r = (*results)[i];
      if (r.is_object() && r.contains("entry") && r["entry"].is_object()) {
        out[i].entry = std::move(r["entry"]);
        continue;
      }
      int status = r.is_object() ? r.value("status", 502) : 502;
      std::string text = r.is_object() && r.contains("error") && r["error"].is_string()
                             ? r["error"].get<std::string>()
                             : "VEK answered no entry for this record";
      out[i] = {std::nullopt, status, text.substr(0, 500)};
    }
  } catch (const http::HttpError& e) {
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
  std::vector<BatchOutcome> out(records.size());
  std::vector<size_t> sent;  // the indices of the records in the batch, in order
  json batch = json::array();
  size_t bytes = 0;
  auto flush = [&] {
    if (batch.empty()) return;
    std::vector<BatchOutcome> got = send_batch(node, route, std::exchange(batch, json::array()));
    for (size_t k = 0; k < got.size(); ++k) out[sent[k]] = std::move(got[k]);
    sent.clear();
    bytes = 0;
  };
  for (size_t i = 0; i < records.size(); ++i) {
    size_t size = records[i].dump(-1, ' ', false, json::error_handler_t::replace).size() + 1;
    if (size + kFrame > kNodeBodyBytes) {
      out[i] = {std::nullopt, 413, "Request body too large"};
      continue;
    }
    if (!batch.empty() && (batch.size() >= kBatchRecords || bytes + size + kFrame > kBatchBytes)) flush();
    batch.push_back(records[i]);
    sent.push_back(i);
    bytes += size;
  }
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
  return path + (path.find('?') == std::string::npos ? "?" : "&") + "scope=" + auth::percent_encode(*scope);
}

void require_vek_or_fail_fast(const Node& node) {
  if (!node.is_known_healthy()) throw http::HttpError(503, kFailFastText);
}

void sync_factory_entries(Node& node, const std::string& route, const json& entries, const std::string& product) {
  if (!entries.is_array() || entries.empty()) return;
  try {
    json answer = request(node, "POST", route, json{{"product", product}, {"entries", entries}});
    json errors = answer.contains("errors") ? answer["errors"] : json::array();
    logger()->info("factory_vek_sync: {} synced={}/{} errors={}", route, answer.value("synced", json()).dump(),
                   answer.value("total", json()).dump(), errors.dump());
  } catch (const std::exception& e) {
    logger()->info("factory_vek_sync: {} skipped (VEK unavailable?): {}", route, redact::mask_sensitive_str(e.what()));
  }
}

}  // namespace zom::vek::client
