// The places of the routes that do long bulk work (imports and exports of whole data sets): at most
// `places` such requests run at once, at most `waiting` more wait for a place, and one beyond both is
// refused at once (503 with Retry-After). So bulk work holds a bounded share of the HTTP workers
// however many clients ask for it, and every other request keeps the rest.
//
//   r.post("/import", http::bulk(s.bulk_places, with(s, import_bundle)));
//
// Each context holds its gate (Services::bulk_places); start-up sizes it from its worker count.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "http/router.h"

namespace zom::http {

class BulkGate {
 public:
  BulkGate(size_t places, size_t waiting);
  // An eighth of 64 workers (8 places, 8 waiting) until start-up resizes it.
  BulkGate();
  BulkGate(const BulkGate&) = delete;
  BulkGate& operator=(const BulkGate&) = delete;

  // A place, held until it goes out of scope.
  class Pass {
   public:
    explicit Pass(BulkGate* gate) : gate_(gate) {}
    Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass();

   private:
    BulkGate* gate_;
  };

  // Takes a place, waiting for one while all are held and fewer than `waiting` requests wait;
  // nullopt when none may be had.
  std::optional<Pass> enter();

  // New limits (places: one at least); places held or awaited meanwhile keep theirs.
  void resize(size_t places, size_t waiting);

  size_t places() const;
  size_t running() const;
  size_t waiting() const;

 private:
  void leave();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t places_, max_waiting_;
  size_t running_ = 0, waiting_ = 0;
};

// The places a server with `workers` workers gives bulk work: an eighth of them, one at least.
size_t default_bulk_places(size_t workers);

// `handler` run in a place of `gate`; without one the answer is 503 with Retry-After. The gate
// outlives the route.
Handler bulk(BulkGate& gate, Handler handler);

}  // namespace zom::http
