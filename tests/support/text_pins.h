// Test helper: a generated text (a command as sent, a rendered template) compared with the text it
// must stay byte for byte. A long text is pinned by "sha256:<hex>" of its bytes; on a mismatch the
// whole text is printed.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

namespace testing_support {

inline void expect_text(const std::string& label, const std::string& got, const std::string& want) {
  if (want.rfind("sha256:", 0) == 0) {
    EXPECT_EQ("sha256:" + zom::auth::sha256_hex(got), want) << label << ", which is now:\n" << got;
  } else {
    EXPECT_EQ(got, want) << label;
  }
}

}  // namespace testing_support
