// How the app's web views treat what leaves the page: links to other sites open in the user's
// browser (xdg-open) and never in the app window, other schemes are refused, downloads land in the
// download folder and the page hears where (a `tessaryn:download` event on window, detail
// {name, path} or {name, error}), alert/confirm/prompt show as GTK dialogs, and a page whose process
// ended unasked is loaded again.
#pragma once

#include <webkit2/webkit2.h>

namespace tessaryn::shell {

// Once per web context: downloads of every view of the context.
void install_download_policy(WebKitWebContext* context);

// Per view: navigation, new-window requests, script dialogs and the page's process ending.
void install_view_policy(WebKitWebView* view);

}  // namespace tessaryn::shell
