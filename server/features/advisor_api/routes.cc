// The /api/advisor route: POST /chat answers a question about the caller's data through the model API.
#include "features/advisor_api/advisor.h"
#include "services/feature_module.h"

namespace zom::advisor_api {

namespace {

// A failure that ask words as text also leaves as an ordinary "response". No timeout is passed, so
// the 60-second default applies.
http::Response chat(Services& s, http::Request& req) {
  json body = req.valid_body();
  return http::Response::json_body({{"response", ask(s.env, body["message"].get<std::string>(), body["context"])}});
}

// Built on first use and shared afterwards. Both fields are required, so chat can read them
// without checking for their presence.
http::SchemaPtr chat_schema() {
  static const http::SchemaPtr schema = http::make_schema(
      "ChatRequest", {http::str_field("message").required().max_len(http::kMaxFreeTextChars),
                      http::obj_field("context").required().describe("The data the question is about")});
  return schema;
}

void add_routes(http::Router& r, Services& s) {
  r.post("/chat", with(s, chat))
      .body(chat_schema())
      .describe("Ask the advisor about the data at hand")
      .tag("advisor")
      .guarded(http::Scope::SelfHostSignedIn);
}

}  // namespace

// The prefix and "/chat" together make the address /api/advisor/chat.
FeatureModule module() {
  return {.name = "advisor_api", .prefix = "/api/advisor", .order = router_order::advisor, .add_routes = add_routes};
}

}  // namespace zom::advisor_api
