/*
 * Turns a release manifest fetched over https into the JSON answer about updates. check_for_update
 * fetches and parses the text, then hands it to evaluate_manifest, which picks one build entry,
 * checks the form of its fields, verifies its signature token and only then compares versions. The
 * token's claims must repeat the entry's version, address and checksum, so these plain fields
 * reach a verified answer only when the signed copy agrees with them. Problems on the way end in a
 * refusal whose reason is made for the page, while details of fetch and signature failures go to
 * the log.
 */
#include "features/system_update/update_check.h"

#include <sys/utsname.h>

#include <atomic>
#include <charconv>
#include <memory>
#include <regex>

#include "auth/jwt.h"
#include "auth/signed_token.h"
#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "services/outbound/http_client.h"
#include "services/remote/bounded_call.h"

namespace zom::system_update {

const char* const kDefaultPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAERliPVKdkTBFPbtgVurblbndNwLR0\n"
    "WAtjxeJlzh6UWfbzVe2NXCbHfuT2Iy0Q35tq+TRJEd6a3IxQ6QfUKo8NJg==\n"
    "-----END PUBLIC KEY-----\n";

namespace {

auto& logger() { return log::named<"zom.system_update">(); }

// This 1 MiB limit, 1,048,576 bytes, is applied twice: to the download and again by the JSON
// reader.
constexpr size_t kManifestCap = 1024 * 1024;

json refusal(const std::string& reason) { return {{"configured", true}, {"available", false}, {"reason", reason}}; }

// Only lower-case digits pass, so the caller lowers the text first. 64 digits stand for the 32
// bytes of a SHA-256 value.
bool is_sha256_hex(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A claim that must be text equal to `expected`.
void require_claim(const json& claims, const char* name, const std::string& expected) {
  auto it = claims.find(name);
  // A claim of another type is treated like an absent one, so get<std::string>() below is reached
  // only for text. Both throws end in evaluate_manifest's catch.
  if (it == claims.end() || !it->is_string())
    throw auth::signed_token::SignedTokenError(std::string("claim ") + name + " is missing");
  if (it->get<std::string>() != expected)
    throw auth::signed_token::SignedTokenError(std::string("claim ") + name + " does not match the manifest");
}

}  // namespace

std::string manifest_arch(const std::string& machine) {
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "x86_64" || machine == "amd64") return "x86_64";
  return machine;
}

std::string running_arch() {
  struct utsname u {};
  if (uname(&u) != 0) return "unknown";
  return manifest_arch(u.machine);
}

std::optional<json> build_entry(const json& manifest, const std::string& arch) {
  if (!manifest.is_object()) return std::nullopt;
  auto builds = manifest.find("builds");
  if (builds == manifest.end()) {
    // The counterpart of this rule is in evaluate_manifest, where a token without an arch claim is
    // accepted for arm64 alone.
    if (arch == "arm64") return manifest;
    return std::nullopt;
  }
  if (!builds->is_object()) return std::nullopt;
  auto entry = builds->find(arch);
  if (entry == builds->end() || !entry->is_object()) return std::nullopt;
  return *entry;
}

std::optional<Semver> parse_semver(const std::string& text) {
  // A suffix after "-" or "+" is accepted but not kept: "1.4.0-beta" gives 1, 4, 0 and so equals
  // "1.4.0".
  static const std::regex shape(R"(^([0-9]+)\.([0-9]+)\.([0-9]+)([-+].*)?$)");
  std::smatch m;
  if (!std::regex_match(text, m, shape)) return std::nullopt;
  Semver v;
  unsigned long long* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::string digits = m[i + 1].str();
    // from_chars reports a number too large for the type instead of wrapping it, so an oversized
    // part makes the whole version unreadable.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *parts[i]);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  }
  return v;
}

json evaluate_manifest(const json& manifest, const CheckSettings& settings, double now_unix) {
  auto entry = build_entry(manifest, settings.arch);
  if (!entry) return refusal("No published build for this computer's architecture (" + settings.arch + ")");

  // A field without usable text becomes "", and empty text fails the combined check below, so
  // absent fields need no handling of their own.
  const std::string version = json_access::trimmed_text(*entry, "version").value_or("");
  const std::string download_url = json_access::trimmed_text(*entry, "download_url").value_or("");
  const std::string sha256 = str::lower(json_access::trimmed_text(*entry, "sha256").value_or(""));
  const std::string signature = json_access::trimmed_text(*entry, "signature").value_or("");
  auto offered = parse_semver(version);
  auto running = parse_semver(settings.running_version);
  if (!offered || !running || !str::starts_with(download_url, "https://") || !is_sha256_hex(sha256) ||
      signature.empty())
    return refusal("Invalid update manifest");

  // A blank setting selects the default key; any other text is passed on untrimmed.
  const std::string key = str::trim(settings.public_key_pem).empty() ? kDefaultPublicKey : settings.public_key_pem;
  try {
    // Called only for its exception. It must come before verify, or an unreadable key would be
    // reported as a bad signature.
    auth::signed_token::algorithm_of_key(key);
  } catch (const std::exception& e) {
    // The operator's key, not the publisher's signature, is what needs fixing.
    return refusal(std::string("The update public key (TESSARYN_UPDATE_PUBLIC_KEY) could not be read: ") + e.what());
  }
  try {
    json claims = auth::signed_token::verify(signature, key, {.now_unix = now_unix, .leeway_seconds = 60});
    require_claim(claims, "version", version);
    require_claim(claims, "download_url", download_url);
    require_claim(claims, "sha256", sha256);
    // The arch claim ties a token to one build: an arm64 token placed in the x86_64 entry is
    // refused here even if its other claims match.
    if (claims.contains("arch")) require_claim(claims, "arch", settings.arch);
    else if (settings.arch != "arm64")
      throw auth::signed_token::SignedTokenError("claim arch is missing (arm64 only) on " + settings.arch);
  } catch (const std::exception& e) {
    logger()->warn("Update manifest signature rejected: {}", e.what());
    return refusal("Update signature could not be verified");
  }

  // Both were checked above, so the dereference holds. Equal numbers are no update: 1.4.0 is not
  // offered to 1.4.0-beta.
  const bool available = *offered > *running;
  json release_notes = nullptr;
  // The notes address belongs to the top level of the manifest, not to the chosen build entry.
  if (manifest.is_object()) {
    if (auto it = manifest.find("release_notes_url"); it != manifest.end()) release_notes = *it;
  }
  return {{"configured", true},
          {"available", available},
          {"verified", true},
          {"current_version", settings.running_version},
          {"version", version},
          {"download_url", available ? json(download_url) : json(nullptr)},
          {"sha256", available ? json(sha256) : json(nullptr)},
          {"release_notes_url", release_notes},
          {"reason", available ? json(nullptr) : json("Tessaryn is up to date")}};
}

json check_for_update(const CheckSettings& settings) {
  const std::string url =
      str::trim(settings.manifest_url).empty() ? kDefaultManifestUrl : str::trim(settings.manifest_url);
  if (!str::starts_with(url, "https://")) return refusal("Update manifest must use HTTPS");

  // The fetch runs on a thread of its own; past the second limit the check answers without it and
  // the abandoned exchange is told to stop.
  auto abort = std::make_shared<std::atomic<bool>>(false);
  // The lambda may outlive this call, so it captures copies and no references. Its share of
  // `abort` keeps the flag alive for the raw pointer in the request.
  auto fetched =
      remote::call_within<outbound::HttpResult>(settings.give_up_after, [url, abort, limit = settings.fetch_limit] {
        outbound::HttpRequest request;
        request.url = url;
        request.timeout = limit;
        request.max_answer_bytes = kManifestCap;
        // With no redirects followed, the address that passed the https test is the only one
        // asked.
        request.max_redirects = 0;
        request.abort = abort.get();
        return outbound::send(request);
      });
  std::string failure;
  json manifest;
  // An empty result must be handled first, since the later branches dereference it. The division
  // cuts to whole seconds: 10000 ms reads "10 s", 1500 ms "1 s".
  if (!fetched) {
    abort->store(true);
    failure = "no answer within " + std::to_string(settings.give_up_after.count() / 1000) + " s";
  } else if (!fetched->ok()) {
    failure = std::string(outbound::failure_name(fetched->failure)) + ": " + fetched->error;
  } else if (fetched->status < 200 || fetched->status > 299) {
    failure = "HTTP " + std::to_string(fetched->status);
  } else {
    auto read = json_reader::read<json>(fetched->body, {.max_bytes = kManifestCap});
    if (!read.ok()) failure = "answer is not JSON (" + read.message() + ")";
    else manifest = std::move(read.value);
  }
  if (!failure.empty()) {
    logger()->warn("Update manifest check failed: {}", redact::mask_sensitive_str(failure));
    return refusal("Update manifest unavailable");
  }
  return evaluate_manifest(manifest, settings, auth::jwt::now_unix());
}

}  // namespace zom::system_update
