/*
 * Finds the key for the stored secrets or makes a new one, with the keychain as its preferred
 * home. The order is keychain, then the backend's key files, then fresh random bytes. A key file
 * is deleted only after the keychain has returned the same text, so the key exists in at least one
 * place throughout. No result means that the backend has to manage with its own key file.
 */
#include "core/secrets_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/keychain.h"

namespace tessaryn::shell {

namespace fs = std::filesystem;

namespace {

// The backend's key file in the current layout, then in the earlier one.
constexpr const char* kKeyFiles[] = {
    "deploy_data/profiles/tessaryn-secrets.key",
    "backend-src/plugins/deploy_data/profiles/tessaryn-secrets.key",
};

// A file that is missing, unreadable or blank gives none, so the caller goes on to the next place.
std::optional<std::string> read_trimmed(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string s = text.str();
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::nullopt;
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::string encode_key_text(const unsigned char (&bytes)[32]) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Three bytes become four characters of 6 bits each: 0, 0, 1 gives "AAAB". The loop turns 30
  // bytes into 40 characters and leaves `i` at 30; the last two bytes add three characters and the
  // pad, 44 in all.
  for (; i + 3 <= 32; i += 3) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 0x3F];
  }
  // Two bytes remain: three characters and one pad.
  unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
  out += kAlphabet[(v >> 18) & 0x3F];
  out += kAlphabet[(v >> 12) & 0x3F];
  out += kAlphabet[(v >> 6) & 0x3F];
  out += '=';
  return out;
}

// `error` must not be null; it is set when none is returned.
std::optional<std::string> new_random_key(std::string* error) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return std::nullopt;
  }
  unsigned char bytes[32];
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until all 32 are there; a partly
  // filled buffer never becomes a key.
  while (got < sizeof bytes) {
    ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n == 0 ? "unexpected end of file" : std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string key = encode_key_text(bytes);
  std::memset(bytes, 0, sizeof bytes);
  return key;
}

std::optional<std::string> obtain_secrets_key(const fs::path& data_root, const Reporter& report) {
  const KeychainRead stored = keychain_read();
  if (stored.outcome == KeychainRead::Outcome::kFound) return stored.key;

  // Also tried when the keychain could not be asked, since an existing key file is still good. The
  // first file with any text is used, and a later one is then not touched.
  for (const char* rel : kKeyFiles) {
    const fs::path file = data_root / rel;
    auto text = read_trimmed(file);
    if (!text) continue;
    if (auto failure = keychain_store_and_verify(*text)) {
      report("Keychain unavailable (" + *failure + "); leaving the secrets key file in place.");
      // The key is still handed out, as the file stays and the next start can read it again.
      return text;
    }
    std::error_code ec;
    // fs::remove gives false without an error code when the file is already gone, hence the
    // separate text below.
    if (fs::remove(file, ec)) {
      report("Secrets key migrated from " + file.string() + " into the keychain.");
    } else {
      report("Secrets key migrated to the keychain, but the old file at " + file.string() +
             " could not be removed: " + (ec ? ec.message() : std::string("file not found")));
    }
    return text;
  }

  // A keychain that could not be asked may well hold the key that sealed the stored secrets:
  // writing a new key over it would lose them for good.
  if (stored.outcome == KeychainRead::Outcome::kFailed) {
    report("Could not store a new secrets key in the keychain (" + stored.error +
           "); the backend will fall back to its own key file.");
    return std::nullopt;
  }

  std::string error;
  auto key = new_random_key(&error);
  if (!key) {
    report("Could not generate a secrets key (could not read random bytes: " + error +
           "); falling back to the backend.");
    return std::nullopt;
  }
  if (auto failure = keychain_store_and_verify(*key)) {
    report("Could not store a new secrets key in the keychain (" + *failure +
           "); the backend will fall back to its own key file.");
    // The new key is dropped: it is stored nowhere, so secrets sealed with it could not be opened
    // after the next start.
    return std::nullopt;
  }
  return key;
}

}  // namespace tessaryn::shell
