// The local source store against the built backend: publish from a folder, serve with and without a
// snapshot token, refuse unsafe ids, and fail closed when the stored token cannot be opened.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::deploy {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonCaller;
using testing_support::TempDir;
using testing_support::write_file;

constexpr const char* kKeyA = "q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=";
constexpr const char* kKeyB = "b1Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=";

BackendOptions options(const TempDir& roots, const fs::path& deploy_data, const char* key) {
  BackendOptions o;
  o.env["TESSARYN_ALLOWED_PROJECT_ROOTS"] = roots.path().string();
  o.env["TESSARYN_DEPLOY_DATA_DIR"] = deploy_data.string();
  o.env["TESSARYN_SECRETS_KEY"] = key;
  return o;
}

TEST(LocalSourceStore, PublishServeTokensAndIds) {
  TempDir roots;
  fs::path project = roots / "shop";
  for (const char* f : {".git/config", "node_modules/x/i.js", ".env", ".env.local", "app.db", "server/zom/data/x.json",
                        "web/storage/a.png", "src/main.ts"})
    write_file(project / f, "x");
  fs::path data = roots / "deploy-data";
  std::string id;
  {
    Backend b(options(roots, data, kKeyA));
    JsonCaller c{&b, ""};
    auto open = c.post("/api/deploy/local-source/publish-snapshot",
                       {{"project_id", "shop"}, {"project_folder", project.string()}});
    ASSERT_EQ(open.status, 200) << open.raw;
    auto got = b.client()->Get(open.body["download_url"].get<std::string>().c_str());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    write_file(roots / "s.tgz", got->body);
    EXPECT_EQ(testing_support::run_shell("tar -tzf '" + (roots / "s.tgz").string() + "' | grep -v '/$'").out,
              "./src/main.ts\n");

    auto guarded = c.post("/api/deploy/local-source/publish-snapshot",
                          {{"project_id", "shop"}, {"project_folder", project.string()}, {"token", "s3cret"}});
    ASSERT_EQ(guarded.status, 200) << guarded.raw;
    id = guarded.body["snapshot_id"];
    EXPECT_EQ(c.get("/api/deploy/local-source/latest/shop").status, 403);
    EXPECT_EQ(c.get("/api/deploy/local-source/latest/shop?token=wrong").status, 403);
    auto latest = c.get("/api/deploy/local-source/latest/shop?token=s3cret");
    EXPECT_EQ(latest.body["snapshot_id"], id) << latest.raw;
    EXPECT_EQ(testing_support::read_file(data / "local-source/shop/latest.json").find("s3cret"), std::string::npos);

    for (const char* bad : {"..%2Fx", ".upload-session", "%2E%2E"}) {
      auto a = c.get(std::string("/api/deploy/local-source/latest/") + bad);
      EXPECT_TRUE(a.status == 400 || a.status == 404) << bad << " " << a.status;
      EXPECT_NE(a.status, 200);
    }
    EXPECT_EQ(c.post("/api/deploy/local-source/publish-snapshot",
                     {{"project_id", "../x"}, {"project_folder", project.string()}})
                  .status,
              400);
    EXPECT_FALSE(fs::exists(data / "local-source/../x"));
  }
  // Served after the secrets key changed: the token cannot be opened, so nothing is served.
  Backend b(options(roots, data, kKeyB));
  JsonCaller c{&b, ""};
  auto refused = c.get("/api/deploy/local-source/latest/shop?token=s3cret");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body.value("error", ""), "Unauthorized snapshot token");
}

}  // namespace
}  // namespace zom::deploy
