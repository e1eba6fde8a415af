/*
 * Counts running and waiting requests under one mutex, with a condition variable for those that
 * wait. bulk() runs its handler while holding a Pass, whose destructor calls leave() to free the
 * place and wake a waiter.
 */
#include "http/bulk_gate.h"

#include <algorithm>

#include "http/error_bodies.h"

namespace zom::http {

BulkGate::BulkGate(size_t places, size_t waiting) : places_(std::max<size_t>(places, 1)), max_waiting_(waiting) {}

BulkGate::BulkGate() : BulkGate(default_bulk_places(64), default_bulk_places(64)) {}

BulkGate::Pass::~Pass() {
  // A moved-from Pass has no gate, so each place is given back once.
  if (gate_) gate_->leave();
}

std::optional<BulkGate::Pass> BulkGate::enter() {
  std::unique_lock<std::mutex> lock(mu_);
  if (running_ >= places_) {
    if (waiting_ >= max_waiting_) return std::nullopt;
    ++waiting_;
    // Checked again on waking: a newcomer may have taken the freed place first.
    cv_.wait(lock, [&] { return running_ < places_; });
    --waiting_;
  }
  ++running_;
  return std::optional<Pass>(std::in_place, this);
}

void BulkGate::resize(size_t places, size_t waiting) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    places_ = std::max<size_t>(places, 1);
    max_waiting_ = waiting;
  }
  // Several places may have opened at once, so every waiter looks again.
  cv_.notify_all();
}

void BulkGate::leave() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --running_;
  }
  cv_.notify_one();
}

size_t BulkGate::places() const {
  std::lock_guard<std::mutex> lock(mu_);
  return places_;
}

size_t BulkGate::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

size_t BulkGate::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

// 64 workers give 8; 7 give 1, not 0.
size_t default_bulk_places(size_t workers) { return std::max<size_t>(1, workers / 8); }

Handler bulk(BulkGate& gate, Handler handler) {
  return [&gate, handler = std::move(handler)](Request& req) {
    // Held until the handler returns or throws.
    std::optional<BulkGate::Pass> place = gate.enter();
    if (!place) {
      Response busy = error_response(
          503, "The server is busy with other imports and exports; try again in a few seconds", req.path);
      busy.set_header("Retry-After", "5");
      return busy;
    }
    return handler(req);
  };
}

}  // namespace zom::http
