// A call that must be refused with an HttpError: its status and its text, for the tests of code
// that throws them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "http/http_error.h"

namespace zom::http {

// Runs `call`, which must throw an HttpError of `status` saying `what`; `call_name` names the call in
// a failure.
inline void expect_http_error(const std::function<void()>& call, int status, const char* what,
                              const std::string& call_name) {
  try {
    call();
    ADD_FAILURE() << call_name << ": no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), status) << call_name;
    EXPECT_STREQ(e.what(), what) << call_name;
  }
}

}  // namespace zom::http
