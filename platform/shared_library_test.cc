/*
 * Loads a real system library through the lazy table and checks that threads racing for it get one
 * table with working functions. The failure paths follow: a library that does not exist and a
 * function that a present library lacks.
 */
#include "platform/shared_library.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace zom::shared_library {
namespace {

// Looks through the process's memory map on Linux. The map shows the resolved file behind a link,
// so the match is on the start of the name: libcrypt.so.1.1.0 counts as libcrypt.so.1.
bool mapped(const std::string& file) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/" + file) != std::string::npos) return true;
  return false;
}

// The table member is called hash and the C function crypt, as the macro asks for two different
// names.
#define CRYPT_FUNCTIONS(X) X(hash, crypt)
struct Crypt {
  ZOM_SHARED_LIBRARY_TABLE(CRYPT_FUNCTIONS)
};

TEST(SharedLibrary, LoadsOnTheFirstGetOnceForEveryThreadAndTheFunctionsWork) {
  Lazy<Crypt> lib("libcrypt.so.1");
  bool before = mapped("libcrypt.so.1");
  EXPECT_EQ(lib.failure(), "");
  std::vector<const Crypt*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = lib.get(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr) << lib.failure();
  for (const Crypt* t : seen) EXPECT_EQ(t, seen[0]);
  EXPECT_EQ(lib.failure(), "");
  const char* hashed = seen[0]->hash("secret", "$6$saltsalt$");
  ASSERT_NE(hashed, nullptr);
  // crypt puts the setting it was given at the front of its result, so this prefix shows that the
  // call reached the real function.
  EXPECT_EQ(std::string(hashed).rfind("$6$saltsalt$", 0), 0u) << hashed;
  EXPECT_TRUE(mapped("libcrypt.so.1"));
  // Skipping comes last so that the checks above still run when something else had already mapped
  // the library.
  if (before) GTEST_SKIP() << "libcrypt.so.1 was mapped before the first get(); the lazy load itself is unproven";
}

TEST(SharedLibrary, AMissingFileOrFunctionIsReportedAndNeverRetried) {
  Lazy<Crypt> absent("libtessaryn-no-such-library.so.9");
  EXPECT_EQ(absent.get(), nullptr);
  EXPECT_NE(absent.failure().find("cannot load libtessaryn-no-such-library.so.9"), std::string::npos)
      << absent.failure();
  // The load runs under call_once, so this second call answers from the stored failure.
  EXPECT_EQ(absent.get(), nullptr);
  try {
    absent.require("Hashes cannot be made");
    ADD_FAILURE() << "require() gave a table of a missing library";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Hashes cannot be made: " + absent.failure());
  }

  void* slot = nullptr;
  std::string why = open("libc.so.6", {{"tessaryn_no_such_function", &slot}});
  EXPECT_EQ(why, "libc.so.6 has no function tessaryn_no_such_function");
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(open("libc.so.6", {{"strlen", &slot}}), "");
  EXPECT_NE(slot, nullptr);
}

}  // namespace
}  // namespace zom::shared_library
