// PDF to text in process, on fixture PDFs written by make_fixture_pdfs.py: the checks in order,
// pdftotext and the Poppler fallback (real programs and the real module), a slow pdftotext past its
// limit, neither engine, and no temporary file left behind.
#include "features/pdf_tools_api/convert.h"

#include <gtest/gtest.h>

#include "support/testing.h"

namespace zom::pdf_tools_api {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using namespace std::chrono_literals;

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* source = std::getenv("TESSARYN_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    auto made = testing_support::run_shell("/usr/bin/python3 " + std::string(source) +
                                           "/server/features/pdf_tools_api/make_fixture_pdfs.py " + dir_.string());
    ASSERT_EQ(made.status, 0) << made.out;
  }
  // What pdftotext's temporary files left in the context's temporary folder (made by the conversion).
  std::vector<std::string> temp_left() const {
    std::vector<std::string> out;
    EXPECT_TRUE(fs::is_directory(temp_));
    for (const auto& e : fs::directory_iterator(temp_))
      if (e.path().filename().string().rfind("tessaryn-pdf-", 0) == 0) out.push_back(e.path().string());
    return out;
  }
  TempDir tmp_;
  fs::path dir_ = fs::canonical(tmp_.path());
  // The context's launcher and temporary folder: this test's own, so that a sibling test running at
  // the same time cannot be mistaken for a leftover.
  ProcessLauncher launcher_;
  fs::path temp_ = dir_ / "tmp";
};

TEST_F(ConvertTest, ChecksComeFirstInTheirOrder) {
  write_file(dir_ / "notes.txt", "x");
  write_file(dir_ / "taken.txt", "old");
  write_file(dir_ / "letter.pdf", "Dear reader,\nthis is plain text under a .pdf name.\n");
  fs::copy_file(dir_ / "text.pdf", dir_ / "UPPER.PDF");
  fs::create_symlink(dir_ / "notes.txt", dir_ / "out.txt.link");
  struct Case {
    std::string pdf;
    std::optional<std::string> output;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {"missing.pdf", std::nullopt, 404, "PDF file not found."},
      {"notes.txt", std::nullopt, 400, "Input file must be a .pdf file."},
      {"text.pdf", "out.md", 400, "Output file must end in .txt."},
      {"text.pdf", "out.txt.link", 409, "Output file already exists. Set overwrite=true to replace it."},
      {"text.pdf", "taken.txt", 409, "Output file already exists. Set overwrite=true to replace it."},
      {"letter.pdf", std::nullopt, 400,
       "The file is not a PDF: its content does not begin with the %PDF- header. pdf_path must name a PDF "
       "document."},
  };
  for (const auto& c : cases) {
    ConvertAnswer a =
        convert_pdf_to_text_file(launcher_, temp_, dir_, (dir_ / c.pdf).string(),
                                 c.output ? std::optional((dir_ / *c.output).string()) : std::nullopt, false);
    EXPECT_EQ(a.status, c.status) << c.pdf;
    EXPECT_EQ(a.body, json({{"status", "error"}, {"message", c.message}})) << c.pdf;
  }
  // The output's extension is that of where it leads: a .txt name linking to a shell file is refused.
  fs::create_symlink(dir_ / "profile.sh", dir_ / "trap.txt");
  write_file(dir_ / "profile.sh", "export A=1\n");
  ConvertAnswer trap = convert_pdf_to_text_file(launcher_, temp_, dir_, (dir_ / "text.pdf").string(),
                                                (dir_ / "trap.txt").string(), true);
  EXPECT_EQ(trap.status, 400);
  EXPECT_EQ(read_file(dir_ / "profile.sh"), "export A=1\n");

  ConvertAnswer upper =
      convert_pdf_to_text_file(launcher_, temp_, dir_, (dir_ / "UPPER.PDF").string(), std::nullopt, false);
  EXPECT_EQ(upper.status, 200) << upper.body.dump();
  EXPECT_EQ(upper.body["output_path"], (dir_ / "UPPER.txt").string());
}

TEST_F(ConvertTest, PdftotextThenOverwrite) {
  ConvertAnswer a = convert_pdf_to_text_file(launcher_, temp_, dir_, (dir_ / "text.pdf").string(), std::nullopt, false);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["engine"], "pdftotext");
  EXPECT_EQ(a.body["pages"], nullptr);
  EXPECT_EQ(a.body["has_text"], true);
  EXPECT_EQ(a.body["note"], "");
  std::string text = read_file(dir_ / "text.txt");
  EXPECT_NE(text.find("First page of the fixture"), std::string::npos) << text;
  EXPECT_NE(text.find("Second page: gr\xC3\xBC\xC3\x9F"
                      "e"),
            std::string::npos)
      << text;
  EXPECT_EQ(a.body["preview"].get<std::string>().rfind("First page", 0), 0u);
  EXPECT_EQ(a.body["characters"], json(static_cast<std::uint64_t>(text.size() - 2)));  // ü and ß take two bytes
  EXPECT_EQ(testing_support::file_mode(dir_ / "text.txt") & 0644, 0644);

  EXPECT_EQ(convert_pdf_to_text_file(launcher_, temp_, dir_, (dir_ / "text.pdf").string(), std::nullopt, false).status,
            409);
  write_file(dir_ / "text.txt", "stale");
  EXPECT_EQ(convert_pdf_to_text_file(launcher_, temp_, dir_, (dir_ / "text.pdf").string(), std::nullopt, true).status,
            200);
  EXPECT_NE(read_file(dir_ / "text.txt"), "stale");

  // A scanned page: 200 with no text and the OCR note; a new folder for the output is made.
  ConvertAnswer image = convert_pdf_to_text_file(launcher_, temp_, dir_, (dir_ / "image.pdf").string(),
                                                 (dir_ / "out/sub/image.txt").string(), false);
  ASSERT_EQ(image.status, 200) << image.body.dump();
  EXPECT_EQ(image.body["has_text"], false);
  EXPECT_EQ(image.body["preview"], "");
  EXPECT_EQ(image.body["note"], "No text was extracted. This may be a scanned/image-only PDF that requires OCR.");
  EXPECT_TRUE(fs::exists(dir_ / "out/sub/image.txt"));
  EXPECT_TRUE(temp_left().empty());
}

TEST_F(ConvertTest, TheFallbackLibraryWhenPdftotextIsMissingOrTooSlow) {
  ConvertSettings no_program;
  no_program.pdftotext = "tessaryn-no-such-pdftotext";
  ConvertAnswer a =
      convert_pdf_to_text_file(launcher_, temp_, dir_, (dir_ / "text.pdf").string(), std::nullopt, false, no_program);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["engine"], "poppler");
  EXPECT_EQ(a.body["pages"], 2);
  std::string text = read_file(dir_ / "text.txt");
  EXPECT_LT(text.find("First page of the fixture"), text.find("Second page")) << text;
  EXPECT_NE(text.find("\n\n"), std::string::npos) << "pages are joined by a blank line: " << text;

  // A pdftotext that sleeps past its limit: killed with its group, the fallback answers, no file left.
  TempDir bin;
  write_file(bin / "pdftotext", "#!/bin/sh\nsleep 30 &\nwait\n");
  fs::permissions(bin / "pdftotext", static_cast<fs::perms>(0755));
  ConvertSettings slow;
  slow.pdftotext = (bin / "pdftotext").string();
  slow.pdftotext_limit = 1s;
  auto started = std::chrono::steady_clock::now();
  ConvertAnswer b = convert_pdf_to_text_file(launcher_, temp_, dir_, (dir_ / "text.pdf").string(),
                                             (dir_ / "slow.txt").string(), false, slow);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
  ASSERT_EQ(b.status, 200) << b.body.dump();
  EXPECT_EQ(b.body["engine"], "poppler");
  EXPECT_TRUE(temp_left().empty());

  // Neither engine: 501 with both texts, pdftotext's first.
  ConvertSettings neither = no_program;
  neither.library_module = dir_ / "libtessaryn_pdf.so";
  ConvertAnswer c = convert_pdf_to_text_file(launcher_, temp_, dir_, (dir_ / "text.pdf").string(),
                                             (dir_ / "none.txt").string(), false, neither);
  EXPECT_EQ(c.status, 501);
  ASSERT_EQ(c.body["errors"].size(), 2u);
  EXPECT_EQ(c.body["errors"][0], "pdftotext_not_available");
  EXPECT_NE(c.body["errors"][1].get<std::string>().find("libtessaryn_pdf.so"), std::string::npos);
  EXPECT_NE(c.body["message"].get<std::string>().find("pdftotext"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "none.txt"));

  // A damaged file: both engines are there and fail with their own reasons; no engine is missing.
  ConvertAnswer d =
      convert_pdf_to_text_file(launcher_, temp_, dir_, (dir_ / "damaged.pdf").string(), std::nullopt, false);
  EXPECT_EQ(d.status, 422) << d.body.dump();
  EXPECT_EQ(d.body["message"], "The PDF could not be read: it is damaged or not a PDF the engines understand.");
  ASSERT_EQ(d.body["errors"].size(), 2u);
  EXPECT_NE(d.body["errors"][0], "pdftotext_not_available");
  EXPECT_EQ(d.body["errors"][1], "Poppler could not read the file as a PDF");  // the module's own reason
  EXPECT_TRUE(temp_left().empty());
}

}  // namespace
}  // namespace zom::pdf_tools_api
