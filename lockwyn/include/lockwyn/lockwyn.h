// lockwyn: seals and opens the secrets that the backend keeps in its state files.
//
// A sealed secret is an envelope, the JSON object
//   {"__tessaryn_secret__": "tessaryn.secret.v1", "ciphertext": "<Fernet token>"}
// under one Fernet key per installation. A Keyring says where that key comes from: a key
// handed in, else profiles/tessaryn-secrets.key in its deploy-data folder, which is created
// with a fresh key when missing. The backend makes one when its context is made (reading
// TESSARYN_SECRETS_KEY once) and seals and opens through it. The free functions below are
// the same operations on a keyring made anew on every call from TESSARYN_SECRETS_KEY and the
// folder given to init().
//
// Every operation takes its arguments by value or const reference and never
// changes them. All functions are safe to call from any thread.
#pragma once

#include <filesystem>
#include <memory>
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
    kNotInitialised,   // no key handed in and no deploy-data folder (init() never called)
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

// Where the envelope key comes from, and the seal and open operations under it. A small
// value: copies share the key text (wiped when the last copy goes) and name the same folder.
// Every use follows today's rule: the folder's profiles/ is made (0700) when a folder is
// named; then the handed-in key, when there is one, is the key; else the key file is read,
// or created (0600, the key and a newline) when missing. Nothing is cached between uses, so
// a key file changed on disk counts from the next use. No member ever shows the key.
class LOCKWYN_API Keyring {
 public:
  // Neither a key nor a folder: a seal, or an open of a non-empty token, fails with
  // kNotInitialised.
  Keyring();
  ~Keyring();
  Keyring(const Keyring&);
  Keyring& operator=(const Keyring&);
  Keyring(Keyring&&) noexcept;
  Keyring& operator=(Keyring&&) noexcept;

  // The key handed in (44 characters of URL-safe Base64; surrounding blanks dropped, a
  // blank text is no key), and the deploy-data folder whose profiles/ is made on every use
  // (none when empty). A key outside ASCII or of the wrong shape fails on use, as the
  // variable's does: a seal with kInvalidValue or kInvalidKey, an open with kDecrypt.
  static Keyring with_key(std::string_view key_text, const std::filesystem::path& deploy_data_dir = {});
  // The key file in the deploy-data folder (which must not be empty: kInvalidArgument).
  static Keyring in_folder(const std::filesystem::path& deploy_data_dir);
  // TESSARYN_SECRETS_KEY as it is now, else the key file in the folder (none when empty):
  // the backend's key source, read once when its context is made.
  static Keyring from_environment(const std::filesystem::path& deploy_data_dir);

  // The deploy-data folder, its profiles folder and the key file; empty paths without a folder.
  std::filesystem::path data_dir() const;
  std::filesystem::path profiles_dir() const;
  std::filesystem::path key_file() const;
  // Whether a key was handed in (the key file is then never read nor made).
  bool has_key() const noexcept { return key_ != nullptr; }

  // The operations of the free functions of the same names, under this keyring's key.
  Json encrypt_secret(std::string_view plaintext) const;
  std::string decrypt_secret(const Json& value) const;
  Json encrypt_env_vars(const Json& env_vars) const;
  Json decrypt_env_vars(const Json& env_vars) const;
  Json encrypt_project_deploy_secrets(const Json& project) const;
  Json encrypt_projects_deploy_secrets(const Json& projects) const;
  Json decrypt_project_env_vars(const Json& project) const;

 private:
  struct KeyText;
  // The key text for one use (not yet decoded); the caller wipes it.
  std::string load_key_text() const;
  Keyring(std::shared_ptr<const KeyText> key, bool key_from_environment, std::filesystem::path data_dir);

  std::shared_ptr<const KeyText> key_;  // the handed-in key, trimmed; none when not handed in
  bool key_from_environment_ = false;   // names the variable in the error of an unusable key
  std::filesystem::path data_dir_;      // absolute and normalised; empty when none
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
