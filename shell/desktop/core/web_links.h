// What the shell does with an address the page navigates to or opens in a new window: pages of the
// app stay in the app, http and https addresses go to the user's browser, anything else is refused.
#pragma once

#include <string>

namespace tessaryn::shell {

enum class LinkTarget { kApp, kBrowser, kRefused };

// `uri` as the web view reports it. Pages of `tessaryn://localhost`, and blob: addresses made by
// them, are the app's own.
LinkTarget classify_link(const std::string& uri);

// Hands an http(s) address to `xdg-open` (not waited for; no shell, no secrets in its environment).
// Returns the child's pid, or -1 with `error` set when it could not be started.
int open_in_browser(const std::string& uri, std::string* error);

}  // namespace tessaryn::shell
