// The update check: the signed release manifest fetched over https, the build of this machine's
// architecture picked, its signed token verified, and the answer the page shows.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace zom::system_update {

using json = nlohmann::ordered_json;

// Where the manifest comes from and who signs it (TESSARYN_UPDATE_MANIFEST_URL,
// TESSARYN_UPDATE_PUBLIC_KEY; empty: the publisher's own).
struct CheckSettings {
  std::string manifest_url;
  std::string public_key_pem;
  std::string running_version;
  std::string arch;  // the manifest's name for this machine ("x86_64", "arm64")
  std::chrono::milliseconds fetch_limit{8000};
  std::chrono::milliseconds give_up_after{10000};
};

inline constexpr const char* kDefaultManifestUrl = "https://updates.olvanor.com/updates/manifest.json";
// The publisher's P-256 key (PEM SubjectPublicKeyInfo).
extern const char* const kDefaultPublicKey;

// The manifest's architecture name for a machine name as `uname -m` gives it: "aarch64" and "arm64"
// → "arm64", "x86_64" and "amd64" → "x86_64"; any other name as it is.
std::string manifest_arch(const std::string& machine);
// This machine's name (uname), mapped.
std::string running_arch();

// The build entry of `arch`: builds[arch]; a manifest without `builds` is the "arm64" entry itself.
// Nullopt when there is none or it is no object.
std::optional<json> build_entry(const json& manifest, const std::string& arch);

// The three numbers of a version "1.2.3", "1.2.3-beta", "1.2.3+build"; nullopt for any other text.
struct Semver {
  unsigned long long major = 0, minor = 0, patch = 0;
  auto operator<=>(const Semver&) const = default;
};
std::optional<Semver> parse_semver(const std::string& text);

// The check answer for a fetched manifest (steps after the fetch); `now_unix` for exp and nbf.
json evaluate_manifest(const json& manifest, const CheckSettings& settings, double now_unix);

// The whole check: the address rule, the fetch through the outbound client, then evaluate_manifest.
// Never throws; every problem is a `reason`.
json check_for_update(const CheckSettings& settings);

}  // namespace zom::system_update
