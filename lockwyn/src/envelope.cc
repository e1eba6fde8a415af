// Single envelopes: recognising, sealing and opening one secret.
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include <ctime>

#include "fernet.h"
#include "key_source.h"
#include "lockwyn/lockwyn.h"
#include "text.h"

namespace lockwyn {

namespace {

constexpr const char* kCiphertextMember = "ciphertext";

// Decodes the key text; the text is wiped on every path.
internal::FernetKey ParsedKey(std::string key_text) {
  // The guard's destructor runs after Parse has returned or thrown, so the text stays readable
  // during parsing. It wipes this function's own by-value copy.
  struct Wipe {
    std::string& text;
    ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
  } wipe{key_text};
  return internal::FernetKey::Parse(key_text);
}

}  // namespace

// Gives the text that is sealed for a value. Null, false, zero and empty containers all become "",
// so they cannot be told apart after a round trip; true becomes "true" and 8080 becomes "8080".
std::string text_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get_ref<const std::string&>();
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "";
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() == 0 ? "" : std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0 ? "" : std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return value.get<double>() == 0.0 ? "" : value.dump();
    case Json::value_t::array:
    case Json::value_t::object:
    // The replace handler turns invalid UTF-8 inside nested strings into replacement characters,
    // where the default handler would make dump() throw.
    case Json::value_t::binary: return value.empty() ? "" : value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::null:
    case Json::value_t::discarded: return "";
  }
  return "";
}

// Looks at the marker alone. The ciphertext may still be missing or of another type, which
// decrypt_secret has to cope with.
bool is_secret_envelope(const Json& value) {
  if (!value.is_object()) return false;
  auto it = value.find(kMarkerMember);
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == SECRET_MARKER;
}

Json Keyring::encrypt_secret(std::string_view plaintext) const {
  // Checked before the key is loaded, so rejected text never causes a key file to be created.
  if (!internal::IsUtf8(plaintext)) {
    throw Error(Error::Kind::kInvalidArgument, "A secret must be UTF-8 text.");
  }
  internal::FernetKey key = ParsedKey(load_key_text());
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  Json envelope = Json::object();
  envelope[std::string(kMarkerMember)] = SECRET_MARKER;
  envelope[kCiphertextMember] = internal::Seal(key, plaintext, now, internal::RandomIv());
  return envelope;
}

std::string Keyring::decrypt_secret(const Json& value) const {
  // Neither a plain value nor an envelope with a missing or empty ciphertext needs the key: the
  // first returns its text form, the second "".
  if (!is_secret_envelope(value)) return text_form(value);
  auto it = value.find(kCiphertextMember);
  const std::string token = it == value.end() ? std::string() : text_form(*it);
  if (token.empty()) return "";
  if (!internal::IsAscii(token)) {
    throw Error(Error::Kind::kInvalidValue, "The ciphertext of a saved secret holds characters outside ASCII.");
  }

  std::string plaintext;
  try {
    internal::FernetKey key = ParsedKey(load_key_text());
    plaintext = internal::Open(key, token);
  } catch (const Error& e) {
    // When opening, an unusable key is reported as kDecrypt with the original message as the
    // cause, so callers handle a malformed key and a wrong key alike. When sealing, the same
    // faults keep their own kind.
    switch (e.kind()) {
      case Error::Kind::kDecrypt: throw;
      case Error::Kind::kInvalidKey:
      case Error::Kind::kInvalidValue:  // the handed-in key holds characters outside ASCII
        throw Error(Error::Kind::kDecrypt, std::string(kDecryptFailedMessage), e.what());
      default: throw;  // file-system and set-up errors reach the caller as they are
    }
  }
  // A matching signature shows which key sealed the token, not that its content is text, so the
  // encoding is checked separately.
  if (!internal::IsUtf8(plaintext)) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    throw Error(Error::Kind::kDecrypt, std::string(kDecryptFailedMessage), "the secret is not valid UTF-8");
  }
  return plaintext;
}

Json encrypt_secret(std::string_view plaintext) { return internal::CurrentKeyring().encrypt_secret(plaintext); }

std::string decrypt_secret(const Json& value) {
  // A value that needs no key never reads the variable's key nor the key file.
  if (!is_secret_envelope(value)) return text_form(value);
  return internal::CurrentKeyring().decrypt_secret(value);
}

}  // namespace lockwyn
