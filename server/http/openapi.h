// OpenAPI document generated from the route table, and the /docs and /redoc pages.
#pragma once

#include <filesystem>

#include "http/app.h"

namespace zom::http {

// The OpenAPI 3.1 document for every route of `app` that is included in the schema.
json build_openapi(const App& app);

// Adds /openapi.json, /docs, /redoc and the bundled page assets (from `assets_dir`).
void add_docs_routes(App& app, const std::filesystem::path& assets_dir);

}  // namespace zom::http
