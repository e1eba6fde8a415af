// A test fixture for the routes of a content family (notes, commands) in process against our own node:
// the node started first (a real process per test), the backend's folders in the test's temporary
// folder, local or self-host mode, and the three accounts of OrgModuleTest.
#pragma once

#include "services/org_module_testing.h"
#include "services/vek/status.h"
#include "services/vek/vek_node_testing.h"
#include "support/testing.h"

namespace zom::knowledge::testing {

struct NodeFirst {
  vek::testing::RealNode node;
};

class ContentModuleTest : public NodeFirst, public module_testing::OrgModuleTest {
 protected:
  explicit ContentModuleTest(bool self_host)
      : OrgModuleTest(
            [this, self_host](Environment& env, const std::filesystem::path&) {
              env.mode = self_host ? "self-host" : "local";
              node.point(env);
            },
            [this](Paths& paths, const std::filesystem::path&) { node.point(paths); }) {}
};

}  // namespace zom::knowledge::testing
