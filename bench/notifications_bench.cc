// The notification dispatcher and channel store, timed: one event to ten loopback channels with the
// VEK stand-in answering (publish to last delivery), the cost of a publish to the producer, and a
// channel save among 500 stored channels. Run by hand: notifications_bench [events].
#include <lockwyn/lockwyn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/tenant.h"
#include "features/notifications/dispatcher.h"
#include "services/file_locks.h"
#include "services/vek/vek_stand_in_testing.h"
#include "support/testing.h"

using namespace zom;
using namespace std::chrono;
using Receiver = vek::testing::VekStandIn;

namespace {

// Takes the samples by value, so sorting leaves the caller's vector in its order. The index is p
// times the size, cut to a whole number: for 50 samples the median is v[25] and p95 is v[47]. The
// min keeps p = 1 on the last element.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void report(const char* what, const std::vector<double>& ms) {
  std::printf("%-44s median %8.3f ms   p95 %8.3f ms   max %8.3f ms\n", what, percentile(ms, 0.5), percentile(ms, 0.95),
              *std::max_element(ms.begin(), ms.end()));
}

}  // namespace

int main(int argc, char** argv) {
  int events = argc > 1 ? std::atoi(argv[1]) : 50;
  // Declared first, so it is destroyed last, after the store whose channel file lies in it.
  testing_support::TempDir tmp;
  Receiver vek_node;
  testing_support::ScopedEnv env({{"VEK_BASE_URL", vek_node.url()},
                                  {"OLVANOR_LIBRARY_ROOT", tmp.path().string()}});
  Environment settings = read_environment();
  FileLocks locks;
  notifications::ChannelStore store(tmp.path() / notifications::kChannelsFileName, locks,
                                    lockwyn::Keyring::with_key("q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc="));

  std::vector<std::unique_ptr<Receiver>> receivers;
  for (int i = 0; i < 10; ++i) {
    receivers.push_back(std::make_unique<Receiver>());
    notifications::ChannelRecord c;
    c.id = notifications::new_channel_id();
    // Mixes the three types over the ten channels: i = 0, 3, 6, 9 are slack, 1, 4, 7 discord and
    // 2, 5, 8 webhook.
    c.type = i % 3 == 0 ? "slack" : i % 3 == 1 ? "discord" : "webhook";
    store.save_channel(tenant::Tenant::local(), c, receivers.back()->url() + "/hook/" + std::to_string(i));
  }

  events::EventBus bus;
  bus.bind_loop();
  zom::vek::Node node(settings, zom::Paths::under(tmp.path()));
  notifications::Dispatcher dispatcher(bus, store, settings, node);
  dispatcher.start();
  std::vector<double> delivered, publish;
  for (int n = 1; n <= events; ++n) {
    // Both figures count from this one start, so the delivery time includes the publish call.
    auto t0 = steady_clock::now();
    bus.publish_threadsafe(notifications::kDeployTopic, {{"event", "deploy_success"},
                                                         {"job_id", "j" + std::to_string(n)},
                                                         {"project_id", "p1"},
                                                         {"project_name", "Shop"},
                                                         {"domain", "shop.example"},
                                                         {"timestamp", "2026-01-01T00:00:00"}});
    publish.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    // The expected count is a running total, one request per event so far: after the third event
    // each receiver must have seen 3. Waiting on them in turn still measures the slowest, since a
    // receiver already served does not hold up the loop.
    for (auto& r : receivers) r->wait_for_requests(static_cast<size_t>(n), seconds(30));
    delivered.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  dispatcher.stop();
  bus.stop_loop();
  report("publish (the producer's cost)", publish);
  report("publish to the 10th channel's POST", delivered);

  // Brings the ten channels to 500. The dispatcher has already stopped, so these addresses only
  // fill the store.
  for (int i = 0; i < 490; ++i) {
    notifications::ChannelRecord c;
    c.id = notifications::new_channel_id();
    c.type = "webhook";
    store.save_channel(tenant::Tenant::local(), c, "https://hooks.example.org/" + std::to_string(i));
  }
  std::vector<double> saves;
  for (int i = 0; i < 50; ++i) {
    // Loading stays outside the timed span, so only the save counts. Each round relabels a
    // different stored record under its existing id.
    notifications::ChannelRecord c = store.load_channels(tenant::Tenant::local())[static_cast<size_t>(i)];
    c.label = "relabelled " + std::to_string(i);
    auto t0 = steady_clock::now();
    store.save_channel(tenant::Tenant::local(), c);
    saves.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  report("channel save among 500 channels", saves);
  return 0;
}
