// The login keychain item that holds the secrets key, through the `secret-tool` program (libsecret).
// The key travels only over the tool's standard input and output, never in an argument list.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tessaryn::shell {

// Each run of the keychain tool is killed after this long (a locked keyring may wait for a prompt).
inline constexpr std::chrono::seconds kKeychainTimeLimit{10};

struct KeychainRead {
  enum class Outcome {
    kFound,     // `key` holds the item's text
    kNotFound,  // the keychain answered and holds no such item
    kFailed,    // the keychain could not be asked; `error` says why
  };
  Outcome outcome = Outcome::kFailed;
  std::string key;
  std::string error;
};

// Reads the item; the text is trimmed, and an empty text counts as no item.
KeychainRead keychain_read();

// Stores `key` in the item (replacing an earlier one) and reads it back.
// Returns none on success, else the failure text.
std::optional<std::string> keychain_store_and_verify(const std::string& key);

}  // namespace tessaryn::shell
