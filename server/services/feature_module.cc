/*
 * Flattens the route groups of all modules into one sorted list, then mounts each group through a
 * fresh router under its module's prefix. The list points into the modules, which must outlive it.
 */
#include "services/feature_module.h"

#include <algorithm>

namespace zom {

std::vector<PlacedRoutes> routes_in_order(const std::vector<const FeatureModule*>& modules) {
  std::vector<PlacedRoutes> out;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    const FeatureModule& m = *modules[i];
    if (m.add_routes) out.push_back({m.order, i, &m.add_routes});
    for (const RouteGroup& g : m.more_routes)
      if (g.add_routes) out.push_back({g.order, i, &g.add_routes});
  }
  // Stability keeps list order within a place: orders 502, 501, 502 give 1, 0, 2.
  std::stable_sort(out.begin(), out.end(),
                   [](const PlacedRoutes& a, const PlacedRoutes& b) { return a.order < b.order; });
  return out;
}

void mount_routes(http::Router& root, Services& s, const std::vector<const FeatureModule*>& modules) {
  for (const PlacedRoutes& group : routes_in_order(modules)) {
    http::Router r;
    (*group.add_routes)(r, s);
    root.include(r, modules[group.module]->prefix);
  }
}

}  // namespace zom
