// The clients only some features use are loaded on first use: a default start on SQLite that signs an
// account up and in maps none of them, and the first archive route loads libarchive.
#include <gtest/gtest.h>

#include <fstream>

#include "support/testing.h"

namespace zom {
namespace {

using json = nlohmann::ordered_json;

std::vector<std::string> mapped_files(int pid) {
  std::vector<std::string> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    auto slash = line.find('/');
    if (slash != std::string::npos) out.push_back(line.substr(slash));
  }
  return out;
}

bool maps(const std::vector<std::string>& files, const std::string& part) {
  for (const auto& f : files)
    if (f.find(part) != std::string::npos) return true;
  return false;
}

TEST(ClientLibrariesTest, ADefaultSqliteStartMapsNoDatabaseServerHttpOrImageClient) {
  testing_support::Backend b;
  std::string token = testing_support::sign_up_and_sign_in(b, "maps@example.com");
  auto r = b.client()->Get("/auth/me", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  ASSERT_EQ(b.client()->Get("/health")->status, 200);

  std::vector<std::string> files = mapped_files(b.process().pid());
  ASSERT_FALSE(files.empty());
  bool sqlite = false;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    sqlite = sqlite || f.find("libsqlite3.so") != std::string::npos;
    for (const char* lazy : {"/libpq.so", "/libmariadb.so", "/libcurl", "/libvips", "/libtessaryn_images.so",
                             "/libldap", "/libgnutls", "/libarchive.so", "/libxml2.so", "/libicuuc.so", "/libnettle.so",
                             "/liblzma.so", "/libzstd.so", "/libssh.so", "/libkrb5.so", "/libgssapi_krb5.so"})
      EXPECT_EQ(f.find(lazy), std::string::npos) << "mapped at start: " << lazy;
  }
  EXPECT_TRUE(sqlite) << "the maps were not the backend's";

  // The first archive the backend writes loads libarchive, and the archive is whole.
  auto exported = b.client()->Post("/api/library/export", "", "application/json");
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200) << exported->body;
  EXPECT_EQ(exported->body.rfind("PK", 0), 0u);
  EXPECT_TRUE(maps(mapped_files(b.process().pid()), "/libarchive.so"));
}

}  // namespace
}  // namespace zom
