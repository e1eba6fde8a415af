// Image kinds told by their first bytes, on real 1×1 files of each kind and on files that only claim to be.
#include "services/storage/image_signature.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/version.h"

namespace zom::storage {
namespace {

std::filesystem::path sample(const std::string& name) {
  return version::repository_root(Paths::resolve().backend_root) / "server" / "services" / "storage" / "test_images" /
         name;
}

TEST(ImageSignature, TellsEachKindByItsBytesAndRefusesOthers) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"pixel.png", "image/png"},   {"pixel.jpg", "image/jpeg"}, {"pixel.gif", "image/gif"},
      {"pixel.webp", "image/webp"}, {"page.html", std::nullopt}, {"missing.png", std::nullopt}};
  for (const auto& [name, want] : cases) EXPECT_EQ(image_type_of_file(sample(name)), want) << name;
  EXPECT_EQ(image_type_of(""), std::nullopt);
  EXPECT_EQ(image_type_of("\x89PNG"), std::nullopt);                 // cut short
  EXPECT_EQ(image_type_of("RIFF\x10\0\0\0WAVEfmt "), std::nullopt);  // a RIFF file of another kind
  EXPECT_EQ(image_type_of("GIF88a"), std::nullopt);
}

TEST(ImageSignature, SuffixesNameTheirTypeInAnyCase) {
  EXPECT_TRUE(suffix_names_image_type(".PNG", "image/png"));
  EXPECT_TRUE(suffix_names_image_type(".JPEG", "image/jpeg"));
  EXPECT_TRUE(suffix_names_image_type(".jpg", "image/jpeg"));
  EXPECT_FALSE(suffix_names_image_type(".png", "image/jpeg"));
  EXPECT_FALSE(suffix_names_image_type(".html", "image/png"));
  EXPECT_FALSE(suffix_names_image_type("", "image/gif"));
  EXPECT_EQ(image_suffix_of("image/webp"), ".webp");
  EXPECT_EQ(image_suffix_of("image/jpeg"), ".jpg");
  EXPECT_EQ(image_suffix_of("text/html"), "");
}

}  // namespace
}  // namespace zom::storage
