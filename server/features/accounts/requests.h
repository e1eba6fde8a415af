// Request records of the account routes (declarative field checks; a broken body answers 422).
#pragma once

#include "http/schema.h"

namespace zom::accounts::requests {

http::SchemaPtr signup();
http::SchemaPtr login();
http::SchemaPtr verify_email();
http::SchemaPtr resend_verification();
http::SchemaPtr change_password();
http::SchemaPtr profile_update();
http::SchemaPtr link_account();
http::SchemaPtr switch_account();

}  // namespace zom::accounts::requests
