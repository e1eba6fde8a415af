// Path signatures: stable, bound to one path and one secret, compared strictly.
#include "services/storage/path_signature.h"

#include <gtest/gtest.h>

namespace zom::storage {
namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kPath = "app_workspace/users/user_1/attachments/pdfs/a.pdf";

TEST(PathSignature, SignsOnePathUnderOneSecret) {
  std::string sig = sign_path_with_secret(kSecret, kPath);
  // An HMAC-SHA256 is 32 bytes, or 256 bits; at 6 bits a character, 42 characters carry only 252,
  // so unpadded Base64 needs 43.
  EXPECT_EQ(sig.size(), 43u);
  EXPECT_EQ(sig.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(sign_path_with_secret(kSecret, kPath), sig);
  EXPECT_TRUE(verify_path_with_secret(kSecret, kPath, sig));

  std::string changed = sig;
  // Picks a letter other than the one already there, so the altered signature differs whatever the
  // HMAC gave.
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  std::string other_sig = sign_path_with_secret(kSecret, "app_workspace/users/user_1/attachments/pdfs/b.pdf");
  // Each row departs from the accepted combination in just one of signature, path or secret, so a
  // wrongly accepted row points to the check that failed.
  struct Case {
    std::optional<std::string> sig;
    std::string path;
    std::string secret;
    const char* why;
  } refused[] = {
      {changed, kPath, kSecret, "one character changed"}, {other_sig, kPath, kSecret, "another file's signature"},
      {sig + "=", kPath, kSecret, "padded signature"},    {sig.substr(0, 42), kPath, kSecret, "truncated signature"},
      {sig + "A", kPath, kSecret, "extra character"},     {std::string(), kPath, kSecret, "empty signature"},
      {std::nullopt, kPath, kSecret, "no signature"},     {sig, kPath + "x", kSecret, "another path"},
      {sig, kPath, kSecret + "0", "another secret"},
  };
  for (const auto& c : refused) EXPECT_FALSE(verify_path_with_secret(c.secret, c.path, c.sig)) << c.why;
}

TEST(PathSignature, FollowsTheCurrentSecret) {
  std::string secret = kSecret;
  // The lambda captures the variable by reference, so later assignments to it reach the signer
  // without building a new one.
  PathSigner signer([&] { return secret; });
  std::string sig = signer.sign(normalise_path("app_workspace\\users\\user_1\\a.png"));
  EXPECT_EQ(sig, sign_path_with_secret(kSecret, "app_workspace/users/user_1/a.png"));
  EXPECT_TRUE(signer.verify("app_workspace/users/user_1/a.png", sig));
  secret = "rotated";
  // The signature itself is unchanged; it fails because verify derives the key again from the new
  // secret.
  EXPECT_FALSE(signer.verify("app_workspace/users/user_1/a.png", sig));

  // Without a secret nothing can be signed and nothing verifies.
  secret.clear();
  // The source still exists but now returns an empty string, which current_secret turns into an
  // exception for sign and verify turns into false.
  EXPECT_THROW(signer.sign("a"), std::runtime_error);
  EXPECT_FALSE(signer.verify("app_workspace/users/user_1/a.png", sig));
  // Here the std::function itself is empty, the other way to have no secret; current_secret tests
  // for it before calling.
  PathSigner without;
  EXPECT_THROW(without.sign("a"), std::runtime_error);
  EXPECT_FALSE(without.verify("a", sig));
}

// Two signers of different secrets (two contexts in one process) never accept each other's signatures.
TEST(PathSignature, EachSignerKeepsItsOwnSecret) {
  PathSigner a([] { return std::string("secret-a"); });
  PathSigner b([] { return std::string("secret-b"); });
  const std::string path = "app_workspace/users/user_1/a.png";
  // Each signer first accepts its own signature, which shows that the refusals below come from the
  // differing secrets.
  EXPECT_TRUE(a.verify(path, a.sign(path)));
  EXPECT_TRUE(b.verify(path, b.sign(path)));
  EXPECT_FALSE(b.verify(path, a.sign(path)));
  EXPECT_FALSE(a.verify(path, b.sign(path)));
}

}  // namespace
}  // namespace zom::storage
