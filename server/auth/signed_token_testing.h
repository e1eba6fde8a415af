// Keys made by `openssl genpkey` once per test run and tokens signed by node's crypto module, so the
// verifier is checked against signatures our own code never made.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/encoding.h"
#include "support/testing.h"

namespace zom::auth::signed_token_testing {

struct TestKeys {
  testing_support::TempDir dir;
  std::filesystem::path private_key(const std::string& name) const { return dir.path() / (name + ".key"); }
  std::string public_pem(const std::string& name) const {
    return testing_support::read_file(dir.path() / (name + ".pub"));
  }
};

// rsa2048, rsa1024, p256, p384, ed25519 (and rsa2048b, p256b, ed25519b: a second key of each kind).
inline const TestKeys& test_keys() {
  static const TestKeys* keys = [] {
    auto* made = new TestKeys();
    const std::string d = made->dir.path().string();
    std::string script = "set -e; cd '" + d + "'; ";
    const std::pair<const char*, const char*> kinds[] = {
        {"rsa2048", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
        {"rsa2048b", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
        {"rsa1024", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024"},
        {"p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
        {"p256b", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
        {"p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384"},
        {"ed25519", "-algorithm ED25519"},
        {"ed25519b", "-algorithm ED25519"},
    };
    for (const auto& [name, opts] : kinds) {
      script += std::string("openssl genpkey ") + opts + " -out " + name + ".key 2>/dev/null; openssl pkey -in " +
                name + ".key -pubout -out " + name + ".pub; ";
    }
    testing_support::write_file(made->dir.path() / "sign.js", R"JS(
const crypto = require('crypto');
const fs = require('fs');
const [keyFile, mode, header, payload] = process.argv.slice(2);
const b64 = (b) => Buffer.from(b).toString('base64url');
const input = b64(header) + '.' + b64(payload);
const keyText = fs.readFileSync(keyFile, 'utf8');
let sig;
if (mode === 'hs') sig = crypto.createHmac('sha256', keyText).update(input).digest();
else if (mode === 'none') sig = Buffer.alloc(0);
else if (mode === 'ed') sig = crypto.sign(null, Buffer.from(input), keyText);
else if (mode === 'es') sig = crypto.sign('sha256', Buffer.from(input), { key: keyText, dsaEncoding: 'ieee-p1363' });
else sig = crypto.sign('sha256', Buffer.from(input), keyText); // rs, and es-der (DER is node's default)
process.stdout.write(input + '.' + b64(sig));
)JS");
    if (testing_support::run_shell(script).status != 0) throw std::runtime_error("openssl genpkey failed");
    return made;
  }();
  return *keys;
}

// A compact token over `header` and `claims`, signed by node with the named private key: mode "rs"
// (RS256), "es" (ES256, r‖s), "es-der" (ES256 with a DER signature), "ed" (EdDSA), "hs" (HMAC-SHA256
// keyed with the public key's PEM text), "none" (empty signature).
inline std::string node_sign(const std::string& key_name, const std::string& mode, const nlohmann::json& header,
                             const nlohmann::json& claims) {
  const TestKeys& keys = test_keys();
  std::filesystem::path key_file = mode == "hs" ? keys.dir.path() / (key_name + ".pub") : keys.private_key(key_name);
  auto quote = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  auto r = testing_support::run_shell("node " + quote((keys.dir.path() / "sign.js").string()) + " " +
                                      quote(key_file.string()) + " " + quote(mode) + " " + quote(header.dump()) + " " +
                                      quote(claims.dump()));
  if (r.status != 0) throw std::runtime_error("node could not sign: " + r.out);
  return r.out;
}

// The usual header for a mode's algorithm.
inline nlohmann::json header_for(const std::string& alg) { return {{"alg", alg}, {"typ", "JWT"}}; }

}  // namespace zom::auth::signed_token_testing
