// What the deploy job benchmarks share: a finished deploy record of 300 log lines, and a percentile.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "services/jobs/deploy_progress.h"

namespace bench {

using zom::jobs::json;

// The p-th percentile (0..1) of the samples; reorders them.
inline double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// A finished deploy record numbered `n`, about the size a real one reaches: 300 log lines.
inline json finished_record(int n) {
  json log = json::array();
  for (int i = 0; i < 300; ++i)
    log.push_back(fmt::format("[12:{:02}:{:02}] Step {}/32: uploading build {} to /opt/app{} (1.{} MB, exit 0)", i / 60 % 60,
                              i % 60, i % 32 + 1, n, n, i % 10));
  return json{{"status", n % 7 ? "completed" : "error"},
              {"progress", 100},
              {"current", "Deployment complete"},
              {"total", 32},
              {"completed", 32},
              {"log", std::move(log)},
              {"started_at", zom::jobs::utc_now_iso()},
              {"namespace", "App" + std::to_string(n)},
              {"app_project_id", "p" + std::to_string(n % 20)},
              {"deploy_frontend", true},
              {"deploy_backend", true},
              {"rebuild_frontend", true},
              {"run_migrations", false},
              {"effective_version", "1.0." + std::to_string(n)},
              {"deployment_url", "https://app" + std::to_string(n) + ".example.com"}};
}

}  // namespace bench
