/*
 * Computes MD5 and SHA-256 digests and HMACs through OpenSSL, turning its failures into
 * exceptions. File digests run through StreamDigest, which takes pieces by update and is closed by
 * a single hex call; after that, both calls throw. KeyedHmac prepares one keyed context in its
 * constructor, and each MAC works on a copy of it. The digests come out as hexadecimal text, the
 * MACs as raw bytes.
 */
#include "base/digests.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"

namespace zom::storage {

std::string md5_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 digest failed");
  return auth::hex_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

struct StreamDigest::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool done = false;
};

StreamDigest::StreamDigest(Kind kind) : state_(new State) {
  if (!state_->ctx ||
      EVP_DigestInit_ex(state_->ctx.get(), kind == Kind::kMd5 ? EVP_md5() : EVP_sha256(), nullptr) != 1) {
    // A constructor that throws gets no destructor call, so the state has to be deleted here or it
    // would leak.
    delete state_;
    throw std::runtime_error("digest failed");
  }
}

StreamDigest::~StreamDigest() { delete state_; }

void StreamDigest::update(std::string_view piece) {
  if (state_->done) throw std::logic_error("digest already finished");
  // An empty view may carry a null pointer, so it never reaches OpenSSL; it would not change the
  // digest anyway.
  if (!piece.empty() && EVP_DigestUpdate(state_->ctx.get(), piece.data(), piece.size()) != 1)
    throw std::runtime_error("digest failed");
}

std::string StreamDigest::hex() {
  if (state_->done) throw std::logic_error("digest already finished");
  // Set before the final step, so the object counts as finished even when that step fails: a
  // finalised context must not be fed or finalised again.
  state_->done = true;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), md, &len) != 1) throw std::runtime_error("digest failed");
  // len is 16 for MD5 and 32 for SHA-256, which gives 32 or 64 characters.
  return auth::hex_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

namespace {

std::string hex_of_file(const std::filesystem::path& path, StreamDigest::Kind kind) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  StreamDigest digest(kind);
  std::vector<char> buf(256 * 1024);
  // The last read usually comes up short and sets the fail flag, yet its bytes count, so they are
  // added before the loop tests the stream again. A 300 KiB file gives pieces of 256 and 44 KiB.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) digest.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  // Reaching the end sets eof and fail but not bad, so this catches a real read error only and no
  // digest of half a file is returned.
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return digest.hex();
}

}  // namespace

std::string md5_hex_of_file(const std::filesystem::path& path) { return hex_of_file(path, StreamDigest::Kind::kMd5); }

std::string sha256_hex_of_file(const std::filesystem::path& path) {
  return hex_of_file(path, StreamDigest::Kind::kSha256);
}

struct KeyedHmac::State {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* keyed = nullptr;  // never updated: each MAC starts from a copy
  // Both free functions accept null, so a state that was only partly set up is released correctly
  // when the constructor throws; the unique_ptr member sees to that.
  ~State() {
    EVP_MAC_CTX_free(keyed);
    EVP_MAC_free(mac);
  }
};

KeyedHmac::KeyedHmac(std::string_view key, const char* digest) : state_(std::make_unique<State>()) {
  state_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  state_->keyed = state_->mac ? EVP_MAC_CTX_new(state_->mac) : nullptr;
  // Length 0 lets OpenSSL measure the name itself. The cast only satisfies the parameter type, and
  // the end marker closes the list.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is a valid HMAC key; OpenSSL wants a pointer all the same.
  const unsigned char none = 0;
  const auto* bytes = key.empty() ? &none : reinterpret_cast<const unsigned char*>(key.data());
  // keyed is null as well when the fetch failed, so one test covers each of the setup steps.
  if (!state_->keyed || !EVP_MAC_init(state_->keyed, bytes, key.size(), params))
    throw std::runtime_error(std::string("HMAC-") + digest + " failed");
}

KeyedHmac::~KeyedHmac() = default;

std::string KeyedHmac::of(std::string_view data) const {
  // The shared context is only read here and the changes go to the copy, so calls do not disturb
  // one another.
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_dup(state_->keyed), &EVP_MAC_CTX_free);
  unsigned char md[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!ctx || !EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) ||
      !EVP_MAC_final(ctx.get(), md, &len, sizeof md))
    throw std::runtime_error("HMAC failed");
  // The length is passed because a raw MAC may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Fetches and keys anew on every call; for many MACs under one key, keep a KeyedHmac.
std::string hmac_sha256(std::string_view key, std::string_view data) { return KeyedHmac(key, "SHA256").of(data); }

}  // namespace zom::storage
