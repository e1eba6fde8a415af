#include "services/server_edition/settings.h"

#include <cstdlib>
#include <stdexcept>

#include "base/environment.h"
#include "base/strings.h"

namespace zom::server_edition::settings {

std::optional<std::string> value(const Environment& env, const std::string& name) {
  auto it = env.remote_install.find(name);
  if (it == env.remote_install.end()) return std::nullopt;
  std::string v = str::trim(it->second);
  if (v.empty()) return std::nullopt;
  return v;
}

namespace {

std::optional<long long> parse_whole(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size() || text.size() - i > 15) return std::nullopt;
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  }
  return std::strtoll(text.c_str(), nullptr, 10);
}

}  // namespace

int whole(const Environment& env, const std::string& name, int fallback, int floor) {
  auto v = value(env, name);
  if (!v) return fallback < floor ? floor : fallback;
  auto n = parse_whole(*v);
  if (!n) return fallback;
  if (*n < floor) return floor;
  return *n > 1000000 ? 1000000 : static_cast<int>(*n);
}

long long whole_strict(const Environment& env, const std::string& name, long long fallback, long long floor) {
  auto v = value(env, name);
  if (!v) return fallback < floor ? floor : fallback;
  auto n = parse_whole(*v);
  if (!n) throw std::invalid_argument(name + " must be a whole number (got: '" + *v + "')");
  return *n < floor ? floor : *n;
}

double decimal(const Environment& env, const std::string& name, double fallback, double floor) {
  auto v = value(env, name);
  if (!v) return fallback < floor ? floor : fallback;
  char* end = nullptr;
  double d = std::strtod(v->c_str(), &end);
  if (end == v->c_str() || *end != '\0' || d != d) return fallback;
  if (d < floor) return floor;
  return d > 86400 ? 86400 : d;
}

bool flag(const Environment& env, const std::string& name) {
  auto v = value(env, name);
  if (!v) return false;
  std::string l = str::lower(*v);
  return l == "1" || l == "true" || l == "yes";
}

bool flag_default_on(const Environment& env, const std::string& name) {
  auto v = value(env, name);
  if (!v) return true;
  std::string l = str::lower(*v);
  return !(l == "0" || l == "false" || l == "no" || l == "off");
}

}  // namespace zom::server_edition::settings
