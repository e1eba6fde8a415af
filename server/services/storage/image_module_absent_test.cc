// A program without the image module beside it: every image call fails with a clear ImageError, and
// images are still stored, as received and without viewer copies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "base/environment.h"
#include "services/storage/file_storage_manager.h"
#include "services/storage/image_processing.h"
#include "support/testing.h"

namespace zom::storage {
namespace {

namespace fs = std::filesystem;

// A 1x1 RGB PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02"
    "\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x00\x03\x01\x01"
    "\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    69);

TEST(ImageModuleAbsent, EveryImageCallFailsWithAClearMessage) {
  testing_support::TempDir tmp;
  testing_support::write_file(tmp / "in.png", kPng);
  // Each call is wrapped in a function under its name, so one loop can apply the same checks and
  // the trace says which call failed.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"ensure_image_library", [] { ensure_image_library(); }},
      {"probe_image", [] { probe_image(kPng); }},
      {"reencode_image", [] { reencode_image(kPng, ".png", "uploads", {}); }},
      {"write_jpeg_copy", [&] { write_jpeg_copy(tmp / "in.png", tmp / "out.jpg", 64, 85, false, false); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    try {
      call();
      // Reached only when the call returned normally, which counts as a failure here.
      ADD_FAILURE() << "no exception";
    } catch (const ImageTooLargeError& e) {
      // This handler stands before the one for ImageError, so a too-large error is reported even
      // if the general handler would accept it too.
      ADD_FAILURE() << "wrong kind of error: " << e.what();
    } catch (const ImageError& e) {
      std::string msg = e.what();
      // The message is put together in image_module(): a fixed opening, then the loader's reason,
      // which has to name the file that could not be loaded.
      EXPECT_NE(msg.find("Image support is not available"), std::string::npos) << msg;
      EXPECT_NE(msg.find("libtessaryn_images.so"), std::string::npos) << msg;
    }
  }
  // Loading fails before either path reaches the module, so no output may appear.
  EXPECT_FALSE(fs::exists(tmp / "out.jpg"));
}

TEST(ImageModuleAbsent, ImagesAreStoredAsReceived) {
  testing_support::TempDir tmp;
  // The settings give uploads a 32x32 box, so the unchanged bytes below show that storing still
  // works with a size limit configured.
  FileStorageManager m(tmp / "storage", "app_workspace",
                       {{"ZOM_OPT_UPLOADS_MAX_W", "32"}, {"ZOM_OPT_UPLOADS_MAX_H", "32"}});
  json rec = m.store_image("u1", kPng, "dot.png");
  EXPECT_EQ(rec["size"], kPng.size());
  EXPECT_EQ(rec["thumbnail_path"], nullptr);
  EXPECT_EQ(rec["display_path"], nullptr);
  // Compares the whole content on disk, since an equal size alone would not prove that the bytes
  // are the ones received.
  EXPECT_EQ(testing_support::read_file(m.base_storage_path() / rec["file_path"].get<std::string>()), kPng);
}

}  // namespace
}  // namespace zom::storage
