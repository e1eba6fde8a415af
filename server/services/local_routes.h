// The backend's own routes called in process: one door, pointed at the application once its routes exist.
#pragma once

#include <atomic>

#include "http/app.h"
#include "http/response.h"

namespace zom {

class LocalRoutes {
 public:
  // Start-up points this at the application after the route table is built.
  void attach(const http::App* app) { app_.store(app, std::memory_order_release); }

  // The route's whole answer (guards, scope and error bodies included); 503 before start-up attaches
  // the application.
  http::Response call(const http::LocalCall& call) const {
    const http::App* app = app_.load(std::memory_order_acquire);
    if (!app) return http::Response::json_body({{"detail", "The backend is still starting"}}, 503);
    return app->call(call);
  }

 private:
  std::atomic<const http::App*> app_{nullptr};
};

}  // namespace zom
