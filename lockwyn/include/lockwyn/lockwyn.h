// lockwyn: seals and opens the secrets that the backend keeps in its state files.
//
// A sealed secret is an envelope, the JSON object
//   {"__tessaryn_secret__": "tessaryn.secret.v1", "ciphertext": "<Fernet token>"}
// under one Fernet key per installation. The key comes, on every use, from
// TESSARYN_SECRETS_KEY, else from profiles/tessaryn-secrets.key in the deploy-data
// folder given to init(), which is created with a fresh key when missing.
//
// Every operation takes its arguments by value or const reference and never
// changes them. All functions are safe to call from any thread.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

#define LOCKWYN_API __attribute__((visibility("default")))

namespace lockwyn {

using Json = nlohmann::ordered_json;

// The member that marks an envelope, and its only recognised value.
inline constexpr std::string_view kMarkerMember = "__tessaryn_secret__";
inline constexpr std::string_view SECRET_MARKER = "tessaryn.secret.v1";

// The environment variable that carries the key from the desktop shell.
inline constexpr const char* kKeyEnvVar = "TESSARYN_SECRETS_KEY";

// The one message a failed open reports.
inline constexpr std::string_view kDecryptFailedMessage =
    "Could not decrypt saved Tessaryn secret. The local secret key may be missing or changed.";

// Every failure of the library. what() never holds a key or a secret.
class LOCKWYN_API Error : public std::runtime_error {
 public:
  enum class Kind {
    kDecrypt,          // a token did not open; what() is kDecryptFailedMessage
    kInvalidKey,       // the key is not 32 bytes of URL-safe Base64
    kInvalidValue,     // a key or ciphertext text holds characters outside ASCII
    kInvalidArgument,  // an argument of the wrong shape, or text that is not UTF-8
    kFileSystem,       // the key folder or key file could not be created, read or written
    kNotInitialised,   // no key in the environment and init() was never called
    kInternal,         // OpenSSL failed (random source, cipher, HMAC)
  };

  Error(Kind kind, const std::string& message, std::string cause = {}, std::error_code code = {});
  ~Error() override;

  Kind kind() const noexcept { return kind_; }
  // For kDecrypt: why the token did not open (never holds the key or the secret).
  const std::string& cause() const noexcept { return cause_; }
  // For kFileSystem: the operating system's error.
  std::error_code code() const noexcept { return code_; }

 private:
  Kind kind_;
  std::string cause_;
  std::error_code code_;
};

// Fixes the deploy-data folder that holds profiles/tessaryn-secrets.key. The backend
// calls it once at start-up; calling it again with the same folder is harmless, with
// another folder it fails (kInvalidArgument). Nothing is created on disk here.
// Before init() only TESSARYN_SECRETS_KEY can supply a key; without it a seal or an
// open of a non-empty token fails with kNotInitialised.
LOCKWYN_API void init(const std::filesystem::path& deploy_data_dir);

// The folders and the key file in use; empty paths before init().
LOCKWYN_API std::filesystem::path data_dir();
LOCKWYN_API std::filesystem::path profiles_dir();
LOCKWYN_API std::filesystem::path key_file();

// True when the value is a JSON object whose marker member is SECRET_MARKER.
LOCKWYN_API bool is_secret_envelope(const Json& value);

// Seals the text (which must be UTF-8) under the current key into a new envelope.
// Each call uses the current time and a fresh random IV.
LOCKWYN_API Json encrypt_secret(std::string_view plaintext);

// Opens an envelope, or returns the text form of a plain value. An envelope with a
// missing or empty ciphertext is the empty secret; neither case looks the key up.
LOCKWYN_API std::string decrypt_secret(const Json& value);

// Seals every value of a name -> value map under its trimmed name; blank names are
// dropped, envelopes are kept as they are. Any other argument comes back unchanged.
LOCKWYN_API Json encrypt_env_vars(const Json& env_vars);

// Opens every value of a name -> value map under its trimmed name (blank names
// dropped); any other argument gives an empty object. One failure fails the call.
LOCKWYN_API Json decrypt_env_vars(const Json& env_vars);

// A deep copy of the project record with deployConfig.envVars sealed when both are
// objects. A record that is not an object fails with kInvalidArgument.
LOCKWYN_API Json encrypt_project_deploy_secrets(const Json& project);

// The sealed copies of an array of project records, in order. An argument that is
// not an array, or any element that is not an object, fails the whole call.
LOCKWYN_API Json encrypt_projects_deploy_secrets(const Json& projects);

// The opened deployConfig.envVars of a project record; an empty object when the
// record, its deployConfig or its envVars is missing or not an object.
LOCKWYN_API Json decrypt_project_env_vars(const Json& project);

// The names of a map whose trimmed text is not empty, untrimmed, in ascending
// code-point order; an empty array for any other argument.
LOCKWYN_API Json secret_keys(const Json& env_vars);

// The text a plain value stands for: a text as it is, a number in decimal notation,
// "" for null, false, zero, "", [] and {}; "true" for true; other arrays and objects
// as compact JSON.
LOCKWYN_API std::string text_form(const Json& value);

}  // namespace lockwyn
