// The vector API under /api/vector: collections of embeddings with nearest-neighbour search.
#pragma once

#include <memory>

#include "router.h"
#include "../database/adapter.h"

namespace zom::vector {

// The main adapter (start-up hands it over); until then every route answers 503.
void set_db_adapter(std::shared_ptr<db::Adapter> adapter);

// Routes relative to /api/vector.
http::Router vector_router();

}  // namespace zom::vector
