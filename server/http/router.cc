/*
 * Compiles path templates into segments and finds the route for a request by walking the
 * candidates in table order. Each route sits in routes_, which owns it, and in one index list
 * chosen by its first segment; a lookup merges the list for the path's first segment with the list
 * of routes that start with a parameter. A route must be compiled before it is indexed, and its
 * path must not change afterwards, or the index would point to the wrong list. Masking for the log
 * walks routes_ directly, because it ignores the method.
 */
#include "http/router.h"

#include <algorithm>
#include <stdexcept>

namespace zom::http {

Envelope Route::envelope_for(errors::Code code) const {
  if (enveloped_codes.empty()) return error_envelope;
  bool listed = std::find(enveloped_codes.begin(), enveloped_codes.end(), code) != enveloped_codes.end();
  return listed ? error_envelope : Envelope::Frame;
}

// Repeated slashes collapse: "/a//b" gives "a", "b", and "/" gives no segments at all.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    parts.push_back(path.substr(i, j - i));
    i = j;
  }
  // A trailing slash is a distinct (empty) last segment so "/x/" and "/x" differ.
  if (path.size() > 1 && path.back() == '/') parts.emplace_back();
  return parts;
}

void Route::compile() {
  // Starting afresh lets include() compile a copied route again after changing its path.
  segments.clear();
  for (const auto& part : split_path(path)) {
    Segment s;
    // "{name}" or "{name}<literal suffix>"; the suffix holds no braces.
    auto close = part.find('}');
    // For "{user_id}.tgz", `close` is 8, the name "user_id" and the suffix ".tgz". Text that does
    // not fit, such as "{}" or "{a}{b}", becomes a literal segment.
    if (part.size() > 2 && part.front() == '{' && close != std::string::npos && close > 1 &&
        part.find_first_of("{}", close + 1) == std::string::npos) {
      std::string inner = part.substr(1, close - 1);
      s.suffix = part.substr(close + 1);
      auto colon = inner.find(':');
      if (colon != std::string::npos) {
        // Only ":path" has an effect; after any other colon text the parameter takes a single
        // segment under the shortened name.
        s.rest = inner.substr(colon + 1) == "path";
        inner = inner.substr(0, colon);
        if (s.rest && !s.suffix.empty())
          throw std::invalid_argument("A {name:path} parameter takes no suffix: " + path);
      }
      s.param = true;
      s.text = inner;
    } else {
      s.text = part;
    }
    segments.push_back(std::move(s));
  }
}

// Fills `params` as it goes, so a failed match can leave entries behind; a caller that uses them
// must clear the map between routes.
bool Route::matches(const std::vector<std::string>& parts, std::map<std::string, std::string>& params) const {
  size_t i = 0;
  for (size_t k = 0; k < segments.size(); ++k) {
    const auto& seg = segments[k];
    // Takes whatever is left, even nothing, and ends the match, so segments after it in a template
    // are not looked at.
    if (seg.rest) {
      std::string rest;
      for (size_t j = i; j < parts.size(); ++j) {
        if (j > i) rest += "/";
        rest += parts[j];
      }
      if (auto ex = excluded_values.find(seg.text); ex != excluded_values.end()) {
        for (const auto& never : ex->second)
          if (rest == never) return false;
      }
      params[seg.text] = rest;
      return true;
    }
    if (i >= parts.size()) return false;
    if (seg.param) {
      const std::string& part = parts[i];
      // "<=" also demands a non-empty value: ".tgz" fails against "{user_id}.tgz" (4 <= 4), and
      // without a suffix the empty segment of a trailing slash fails, so "/lists/" does not match
      // "/lists/{list_id}".
      if (part.size() <= seg.suffix.size() ||
          part.compare(part.size() - seg.suffix.size(), std::string::npos, seg.suffix) != 0)
        return false;
      std::string value = part.substr(0, part.size() - seg.suffix.size());
      if (auto ex = excluded_values.find(seg.text); ex != excluded_values.end()) {
        for (const auto& never : ex->second)
          if (value == never) return false;
      }
      params[seg.text] = std::move(value);
    } else if (seg.text != parts[i]) {
      return false;
    }
    ++i;
  }
  // Path segments left over mean the path is longer than the template.
  return i == parts.size();
}

std::string Route::loggable_path(const std::string& path) const {
  if (secret_params.empty()) return path;
  auto parts = split_path(path);
  std::string out;
  // Segments and parts line up one to one up to a {name:path} parameter, provided the path matches
  // this route.
  for (size_t k = 0; k < segments.size() && k < parts.size(); ++k) {
    const auto& seg = segments[k];
    bool secret = seg.param && std::find(secret_params.begin(), secret_params.end(), seg.text) != secret_params.end();
    if (seg.rest) {
      if (secret) return out + "/***";
      for (size_t j = k; j < parts.size(); ++j) out += "/" + parts[j];
      return out;
    }
    out += "/" + (secret ? "***" + seg.suffix : parts[k]);
  }
  return out;
}

namespace {

std::shared_ptr<Route> compiled_route(const std::string& method, const std::string& path, Handler handler) {
  auto r = std::make_shared<Route>();
  r->method = method;
  r->path = path;
  r->handler = std::move(handler);
  r->compile();
  return r;
}

}  // namespace

Route& Router::add(const std::string& method, const std::string& path, Handler handler) {
  auto r = compiled_route(method, path, std::move(handler));
  routes_.push_back(r);
  index(*r, false);
  return *r;
}

Route& Router::add_first(const std::string& method, const std::string& path, Handler handler) {
  auto r = compiled_route(method, path, std::move(handler));
  routes_.insert(routes_.begin(), r);
  index(*r, true);
  return *r;
}

void Router::index(const Route& r, bool first) {
  // Appended routes count 0, 1, 2 and front ones -1, -2, so a later add_first sorts before an
  // earlier one. Inserting at the matching end keeps each list ascending, which the merge in
  // match() needs. The raw pointer stays valid when routes_ grows, as the Route lives behind a
  // shared_ptr.
  Indexed entry{first ? front_order_-- : next_order_++, &r};
  std::vector<Indexed>* list = &any_first_;
  if (r.segments.empty()) list = &root_;
  else if (!r.segments.front().param) list = &by_first_[r.segments.front().text];
  if (first) list->insert(list->begin(), entry);
  else list->push_back(entry);
}

void Router::include(const Router& other, const std::string& prefix) {
  for (const auto& r : other.routes_) {
    // A copy, so the source router's route keeps its own path and later refinements to either do
    // not reach the other.
    auto copy = std::make_shared<Route>(*r);
    std::string p = prefix;
    while (!p.empty() && p.back() == '/') p.pop_back();
    // Under "/inner/" the prefix becomes "/inner", so "/" maps to "/inner" and not "/inner/",
    // which would be a different path to split_path.
    std::string path = (r->path == "/" && !p.empty()) ? p : p + r->path;
    copy->path = path.empty() ? std::string("/") : std::move(path);
    copy->compile();
    routes_.push_back(copy);
    index(*copy, false);
  }
}

Match Router::match(const std::string& method, const std::string& path) const {
  auto parts = split_path(path);
  Match m;
  bool other_method = false;
  static const std::string kGet = "GET";
  const std::string& want = method == "HEAD" ? kGet : method;
  // The routes of the path's first segment and those starting with a parameter, in table order.
  static const std::vector<Indexed> kNone;
  const std::vector<Indexed>* named = &kNone;
  if (parts.empty()) {
    named = &root_;
  } else if (auto it = by_first_.find(parts.front()); it != by_first_.end()) {
    named = &it->second;
  }
  size_t a = 0, b = 0;
  std::map<std::string, std::string> params;
  while (a < named->size() || b < any_first_.size()) {
    // Takes the lower order of the two list heads. If "/{section}/about" has order 3 and
    // "/docs/about" order 4, "/docs/about" goes to the first, though the second is in the list for
    // "docs".
    bool from_named = b >= any_first_.size() || (a < named->size() && (*named)[a].order < any_first_[b].order);
    const Route* r = from_named ? (*named)[a++].route : any_first_[b++].route;
    params.clear();
    if (!r->matches(parts, params)) continue;
    // HEAD is served by a GET or a HEAD route, whichever comes first in the table.
    if (r->method == want || r->method == method) {
      m.kind = Match::Found;
      m.route = r;
      m.params = std::move(params);
      return m;
    }
    // The search goes on, since a later route may take this method; the 405 result stands only if
    // none does.
    other_method = true;
  }
  m.kind = other_method ? Match::MethodNotAllowed : Match::NotFound;
  return m;
}

std::string Router::loggable_path(const std::string& path) const {
  std::vector<std::string> parts;
  std::map<std::string, std::string> params;
  for (const auto& r : routes_) {
    if (r->secret_params.empty()) continue;
    // Split once, when the first route with a secret turns up; without such routes the path is
    // returned untouched.
    if (parts.empty()) parts = split_path(path);
    if (r->matches(parts, params)) return r->loggable_path(path);
  }
  // A path that matches no route but starts like one with a credential in it (a trailing "/" or more
  // segments after a feed token): the credential and everything after it are masked.
  for (const auto& r : routes_) {
    if (r->secret_params.empty()) continue;
    std::string out;
    for (size_t k = 0; k < r->segments.size() && k < parts.size(); ++k) {
      const auto& seg = r->segments[k];
      bool secret =
          seg.param && std::find(r->secret_params.begin(), r->secret_params.end(), seg.text) != r->secret_params.end();
      if (secret) return out + "/***";
      // A literal that differs rules this route out; a parameter that is not secret accepts any
      // text here, so the walk can still reach a secret further on.
      if (!seg.param && parts[k] != seg.text) break;
      if (seg.rest) break;
      out += "/" + parts[k];
    }
  }
  return path;
}

}  // namespace zom::http
