/*
 * Declares which fields each account route accepts and the limits they are held to. Small helpers
 * build the recurring fields, and each public function puts them into one schema. The schema is a
 * function-local static: it is built on the first call, once even with several threads, and the
 * same pointer is handed out afterwards.
 */
#include "features/accounts/requests.h"

#include "base/strings.h"

namespace zom::accounts::requests {

using http::json;
using http::kMaxFreeTextChars;
using http::kMaxNameChars;
using http::make_schema;
using http::str_field;

namespace {

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is two bytes, C3 A9, and
// counts as one.
size_t char_count(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Trims a text value, then checks its length in characters (max 0 = no upper limit).
std::function<std::optional<std::string>(json&)> trimmed(size_t min, size_t max) {
  // The check also rewrites the value, so handlers receive the trimmed text. With (3, 32), "  ab "
  // becomes "ab", counts 2 and is refused.
  return [min, max](json& v) -> std::optional<std::string> {
    // Null passes, which lets this check sit on nullable fields.
    if (!v.is_string()) return std::nullopt;
    v = str::trim(v.get<std::string>());
    size_t n = char_count(v.get<std::string>());
    if (n < min)
      return "String should have at least " + std::to_string(min) + (min == 1 ? " character" : " characters");
    if (max && n > max) return "String should have at most " + std::to_string(max) + " characters";
    return std::nullopt;
  };
}

http::Field password(const char* name) { return str_field(name).required().min_len(6).max_len(72); }
http::Field email(const char* name) {
  return str_field(name).format("email").max_len(kMaxNameChars).check(http::check_email);
}
// A name of any kind: a user name, a display name, an identifier.
http::Field name_field(const char* name) { return str_field(name).max_len(kMaxNameChars); }

}  // namespace

http::SchemaPtr signup() {
  static auto s =
      make_schema("SignupRequest", {email("email").required(), password("password"), name_field("name").nullable(),
                                    name_field("username").nullable().check(trimmed(3, 32))});
  return s;
}

// All three names are nullable because a caller may send any of them; the login handler copies one
// into `identifier` before validating and refuses the request if none is there.
http::SchemaPtr login() {
  static auto s =
      make_schema("LoginRequest", {name_field("identifier").nullable().check(trimmed(1, 0)).example("ada@example.com"),
                                   name_field("username").nullable().check(trimmed(1, 0)),
                                   name_field("email").nullable().check(trimmed(1, 0)), password("password")});
  return s;
}

http::SchemaPtr verify_email() {
  static auto s = make_schema("VerifyEmailRequest", {name_field("token").required()});
  return s;
}

http::SchemaPtr resend_verification() {
  static auto s = make_schema("ResendVerificationRequest", {email("email").required()});
  return s;
}

http::SchemaPtr change_password() {
  static auto s = make_schema("ChangePasswordRequest", {password("current_password"), password("new_password")});
  return s;
}

http::SchemaPtr profile_update() {
  static auto s = make_schema("ProfileUpdateRequest",
                              {name_field("username").nullable().check(trimmed(3, 32)), name_field("name").nullable(),
                               name_field("custom_display_name").nullable(), email("email").nullable(),
                               str_field("avatar").nullable().max_len(kMaxFreeTextChars)});
  return s;
}

// The password is a plain name field here, so the 6 to 72 length rule for sign-up does not apply
// to it.
http::SchemaPtr link_account() {
  static auto s = make_schema("LinkAccountRequest", {name_field("identifier").required().min_len(1),
                                                     name_field("password").required().min_len(1)});
  return s;
}

http::SchemaPtr switch_account() {
  static auto s = make_schema("SwitchAccountRequest", {name_field("target").required().min_len(1)});
  return s;
}

}  // namespace zom::accounts::requests
