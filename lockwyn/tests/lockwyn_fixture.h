// Fixture for lockwyn's tests: a fresh deploy-data folder and no key in the environment.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "lockwyn/lockwyn.h"
#include "lockwyn/testing.h"
#include "test_support.h"

namespace lockwyn_test {

// The key, clock and IV of the published Fernet test vector.
inline constexpr const char* kVectorKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
inline constexpr std::uint64_t kVectorTime = 499162800;
inline constexpr const char* kVectorToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";

inline std::array<std::uint8_t, 16> VectorIv() {
  std::array<std::uint8_t, 16> iv{};
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<std::uint8_t>(i);
  return iv;
}

inline lockwyn::Json Envelope(const std::string& token) {
  return lockwyn::Json{{"__tessaryn_secret__", "tessaryn.secret.v1"}, {"ciphertext", token}};
}

class LockwynTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lockwyn::testing::reset();
    lockwyn::init(dir_.path());
  }
  void TearDown() override { lockwyn::testing::reset(); }

  std::filesystem::path Profiles() const { return dir_.path() / "profiles"; }
  std::filesystem::path KeyFile() const { return Profiles() / "tessaryn-secrets.key"; }

  TempDir dir_;
  ScopedEnv no_key_{"TESSARYN_SECRETS_KEY", std::nullopt};
};

// Expects `fn` to fail with the given kind of lockwyn::Error and returns it.
template <typename Fn>
lockwyn::Error ExpectError(lockwyn::Error::Kind kind, Fn&& fn) {
  try {
    fn();
  } catch (const lockwyn::Error& e) {
    EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(kind)) << e.what();
    return e;
  }
  ADD_FAILURE() << "no lockwyn::Error thrown";
  return lockwyn::Error(kind, "");
}

}  // namespace lockwyn_test
