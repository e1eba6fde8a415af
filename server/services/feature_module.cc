#include "services/feature_module.h"

#include <algorithm>

#include "http/app.h"

namespace zom {

std::vector<PlacedRoutes> routes_in_order(const std::vector<const FeatureModule*>& modules) {
  std::vector<PlacedRoutes> out;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    const FeatureModule& m = *modules[i];
    if (m.add_routes) out.push_back({m.order, i, &m.add_routes});
    for (const RouteGroup& g : m.more_routes)
      if (g.add_routes) out.push_back({g.order, i, &g.add_routes});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PlacedRoutes& a, const PlacedRoutes& b) { return a.order < b.order; });
  return out;
}

void mount_routes(http::App& app, Services& s, const std::vector<const FeatureModule*>& modules) {
  app.set_access_guard(s.auth.access_guard());
  for (const PlacedRoutes& group : routes_in_order(modules)) {
    http::Router r;
    (*group.add_routes)(r, s);
    app.router().include(r, mount_prefix(*modules[group.module], s));
  }
}

std::string mount_prefix(const FeatureModule& m, const Services& s) {
  return m.prefix_from_settings ? m.prefix_from_settings(s) : m.prefix;
}

}  // namespace zom
