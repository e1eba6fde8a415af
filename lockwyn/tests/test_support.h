// Helpers for lockwyn's tests on top of the shared test support: an independent Base64 encoder.
#pragma once

#include <string>

#include "support/testing.h"

namespace lockwyn_test {

using testing_support::file_mode;
using testing_support::find_program;
using testing_support::list_folder;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// URL-safe Base64 with padding, done with OpenSSL's encoder (independent of lockwyn's).
std::string ToBase64Url(const std::string& bytes);

}  // namespace lockwyn_test
