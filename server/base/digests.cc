#include "base/digests.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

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
    delete state_;
    throw std::runtime_error("digest failed");
  }
}

StreamDigest::~StreamDigest() { delete state_; }

void StreamDigest::update(std::string_view piece) {
  if (state_->done) throw std::logic_error("digest already finished");
  if (!piece.empty() && EVP_DigestUpdate(state_->ctx.get(), piece.data(), piece.size()) != 1)
    throw std::runtime_error("digest failed");
}

std::string StreamDigest::hex() {
  if (state_->done) throw std::logic_error("digest already finished");
  state_->done = true;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), md, &len) != 1) throw std::runtime_error("digest failed");
  return auth::hex_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

namespace {

std::string hex_of_file(const std::filesystem::path& path, StreamDigest::Kind kind) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  StreamDigest digest(kind);
  std::vector<char> buf(256 * 1024);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) digest.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return digest.hex();
}

}  // namespace

std::string md5_hex_of_file(const std::filesystem::path& path) { return hex_of_file(path, StreamDigest::Kind::kMd5); }

std::string sha256_hex_of_file(const std::filesystem::path& path) {
  return hex_of_file(path, StreamDigest::Kind::kSha256);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), md, &len))
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace zom::storage
