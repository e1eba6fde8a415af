// Whether a port of this machine answers: a real listener, a port nothing holds, and numbers that are
// not ports (a wrapped 16-bit value must not probe another port).
#include "base/loopback.h"

#include <gtest/gtest.h>

#include "support/testing.h"

namespace zom::loopback {
namespace {

using namespace std::chrono_literals;

TEST(LoopbackPort, AnswersOnlyForAListeningPort) {
  testing_support::SilentListener listener;
  EXPECT_TRUE(port_answers(listener.port(), 1000ms));
  EXPECT_FALSE(port_answers(testing_support::free_port(), 250ms));
  // 65536 + port would wrap onto the listener's port as a 16-bit number.
  for (int not_a_port : {0, -1, 65536 + listener.port()}) EXPECT_FALSE(port_answers(not_a_port, 250ms)) << not_a_port;
}

}  // namespace
}  // namespace zom::loopback
