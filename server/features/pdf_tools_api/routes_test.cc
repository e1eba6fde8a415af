// POST /api/pdf-tools/convert-to-text against the built backend: the fallback module beside the
// program when pdftotext is not on the backend's PATH, and the self-host rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::pdf_tools_api {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;
using testing_support::TempDir;

// Returns void because ASSERT_EQ needs it. A failed assertion leaves only this helper, and the
// calling test goes on.
void make_fixtures(const fs::path& dir) {
  auto made = testing_support::run_shell("/usr/bin/python3 " + std::string(std::getenv("TESSARYN_SOURCE_DIR")) +
                                         "/server/features/pdf_tools_api/make_fixture_pdfs.py " + dir.string());
  ASSERT_EQ(made.status, 0) << made.out;
}

TEST(PdfToolsRoutes, WithoutPdftotextTheModuleBesideTheProgramAnswers) {
  TempDir bin, files;
  make_fixtures(files.path());
  BackendOptions o;
  // An empty folder as the whole PATH makes the lookup of the bare name "pdftotext" fail, which
  // forces the fallback.
  o.env["PATH"] = bin.path().string();  // no pdftotext there
  Backend b(o);
  JsonAnswer a =
      JsonCaller{&b, ""}.post("/api/pdf-tools/convert-to-text", {{"pdf_path", (files / "text.pdf").string()}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["engine"], "poppler");
  // A page count proves the library answered, since the pdftotext branch leaves "pages" null.
  EXPECT_EQ(a.body["pages"], 2);
  EXPECT_EQ(a.body["has_text"], true);
  EXPECT_TRUE(fs::exists(files / "text.txt"));
}

TEST(PdfToolsRoutes, SelfHostNeedsAnAdministratorInsideTheAllowedRoots) {
  TempDir allowed, elsewhere;
  make_fixtures(allowed.path());
  make_fixtures(elsewhere.path());
  BackendOptions o;
  o.env["TESSARYN_MODE"] = "self-host";
  o.env["TESSARYN_ALLOWED_PROJECT_ROOTS"] = allowed.path().string();
  Backend b(o);
  // Order matters: the test expects the first account to pass as administrator and the second to
  // be refused.
  std::string admin = testing_support::sign_up_and_sign_in(b, "ann@a.example");
  std::string user = testing_support::sign_up_and_sign_in(b, "bob@a.example");
  // Without `out` the key is left out of the body, so the output defaults to the PDF's own folder.
  auto convert = [&](const std::string& token, const fs::path& pdf, const std::optional<fs::path>& out = {}) {
    json body = {{"pdf_path", pdf.string()}};
    if (out) body["output_path"] = out->string();
    return JsonCaller{&b, token}.post("/api/pdf-tools/convert-to-text", body);
  };
  EXPECT_EQ(convert("", allowed / "text.pdf").status, 401);
  JsonAnswer plain = convert(user, allowed / "text.pdf");
  EXPECT_EQ(plain.status, 403);
  // The route's guard answers under "error", while the path rule below answers under "message";
  // the key tells which of the two refused.
  EXPECT_EQ(plain.body["error"], "Administrators only.");
  JsonAnswer far = convert(admin, elsewhere / "text.pdf");
  EXPECT_EQ(far.status, 403);
  EXPECT_EQ(far.body, json({{"status", "error"}, {"message", "Project folder is outside the allowed project roots"}}));
  // The PDF itself passes here, so the 403 can only come from the second path check, the one on
  // the output.
  JsonAnswer out_far = convert(admin, allowed / "text.pdf", elsewhere / "copy.txt");
  EXPECT_EQ(out_far.status, 403) << "the output's folder is checked too";
  EXPECT_FALSE(fs::exists(elsewhere / "copy.txt"));
  // The same request as the plain user's, now accepted. It sends no overwrite, so 200 instead of
  // 409 also shows that the refused calls above left no text.txt behind.
  JsonAnswer ok = convert(admin, allowed / "text.pdf");
  EXPECT_EQ(ok.status, 200) << ok.raw;
  // PATH is not replaced in this test, so it needs a real pdftotext on the machine.
  EXPECT_EQ(ok.body["engine"], "pdftotext");
}

}  // namespace
}  // namespace zom::pdf_tools_api
