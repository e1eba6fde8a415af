// Waiting in a test for the next event of a bus subscription, which a job publishes from its own
// thread after its record has ended.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "services/events/event_bus.h"

namespace testing_support {

inline std::optional<zom::events::Event> next_event(const zom::events::QueuePtr& queue,
                                                    std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    if (auto e = queue->try_get()) return e;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testing_support
