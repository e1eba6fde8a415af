/*
 * Hashes passwords with the crypt functions and checks them against stored hashes. Hashing and
 * verification both pass the input through normalize_password before run_crypt, so a long password
 * is cut the same way each time. A failure while hashing raises an exception, while verification
 * answers false.
 */
#include "auth/passwords.h"

#include <crypt.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/encoding.h"
#include "base/log.h"
#include "base/strings.h"

namespace zom::auth {

namespace {

constexpr size_t kMaxPasswordBytes = 72;
// Applies to new hashes only: verification takes the cost from the stored hash, so older hashes
// still verify after a change here.
constexpr unsigned long kSha256Rounds = 30000;

auto& logger() { return log::named<"zom.auth">(); }

// crypt_r over a heap buffer (struct crypt_data is about 32 KiB); nullopt on failure.
std::optional<std::string> run_crypt(const std::string& phrase, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  // libxcrypt answers a string starting with "*" on failure instead of null.
  if (!out || out[0] == '*') return std::nullopt;
  return std::string(out);
}

}  // namespace

std::string normalize_password(const std::optional<std::string>& password) {
  if (!password) return "";
  const std::string& p = *password;
  if (p.size() <= kMaxPasswordBytes) return p;
  size_t cut = kMaxPasswordBytes;
  // Back up over continuation bytes; drop the lead byte too when its character was split.
  size_t lead = cut;
  while (lead > 0 && (static_cast<unsigned char>(p[lead]) & 0xC0) == 0x80) --lead;
  // With 71 ASCII bytes and then a two-byte character, p[72] is a continuation byte, lead steps
  // back to 71 and 71 bytes remain.
  if (lead < cut) cut = lead;
  logger()->warn("Password exceeded 72 bytes; truncating before hashing");
  return p.substr(0, cut);
}

std::string hash_password(const std::optional<std::string>& password) {
  std::string phrase = normalize_password(password);
  // crypt_r reads a C string and stops at the first NUL, so "ab", NUL, "cd" would hash the same as
  // "ab".
  if (phrase.find('\0') != std::string::npos) throw std::invalid_argument("password contains a NUL character");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  std::string rnd = random_bytes(16);
  if (!crypt_gensalt_rn("$5$", kSha256Rounds, rnd.data(), static_cast<int>(rnd.size()), setting, sizeof setting))
    throw std::runtime_error("password salt generation failed");
  auto hashed = run_crypt(phrase, setting);
  if (!hashed) throw std::runtime_error("password hashing failed");
  return *hashed;
}

bool verify_password(const std::optional<std::string>& password, const std::string& hashed) {
  if (!(str::starts_with(hashed, "$5$") || str::starts_with(hashed, "$2a$") || str::starts_with(hashed, "$2b$") ||
        str::starts_with(hashed, "$2y$")))
    return false;
  std::string phrase = normalize_password(password);
  if (phrase.find('\0') != std::string::npos) return false;
  // The stored hash doubles as the setting: crypt reads method, cost and salt from its start, so
  // the right password reproduces the whole string.
  auto computed = run_crypt(phrase, hashed);
  return computed && constant_time_equals(*computed, hashed);
}

}  // namespace zom::auth
