#include "window/web_view_policy.h"

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/downloads.h"
#include "core/identity.h"
#include "core/report.h"
#include "core/web_links.h"

namespace tessaryn::shell {

namespace {

using json = nlohmann::ordered_json;

// Tells the page of `view` about a finished or failed download.
void announce(WebKitWebView* view, const json& detail) {
  if (!view) return;
  const std::string js = "window.dispatchEvent(new CustomEvent('tessaryn:download', {detail: " + detail.dump() + "}));";
  webkit_web_view_evaluate_javascript(view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

struct DownloadState {
  std::string name;
  std::string path;  // the reserved file; empty until a destination was decided
};

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  state->name = safe_download_name(suggested ? suggested : "");
  auto file = reserve_download_file(download_dir(), state->name);
  if (!file) {
    webkit_download_cancel(download);
    return TRUE;
  }
  state->path = file->string();
  state->name = file->filename().string();
  g_autofree char* uri = g_filename_to_uri(state->path.c_str(), nullptr, nullptr);
  // The empty file was made to hold the name; the download writes over it.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  if (!state->path.empty()) {
    std::error_code ec;
    std::filesystem::remove(state->path, ec);
  }
  announce(webkit_download_get_web_view(download),
           {{"name", state->name}, {"error", error && error->message ? error->message : "download failed"}});
  state->path.clear();
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  if (state->path.empty()) return;  // failed (the failure was announced) or never given a place
  announce(webkit_download_get_web_view(download), {{"name", state->name}, {"path", state->path}});
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  auto* state = new DownloadState();
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
  g_signal_connect_data(
      download, "finished", G_CALLBACK(on_download_finished), state,
      [](gpointer p, GClosure*) { delete static_cast<DownloadState*>(p); }, GConnectFlags(0));
}

void reap(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

// Pages of the app load in the view; http(s) goes to the browser; the rest is refused.
void route_elsewhere(const std::string& uri) {
  if (classify_link(uri) != LinkTarget::kBrowser) {
    report_to_stderr("Refused to open " + uri.substr(0, uri.find(':')) + ": address outside the app");
    return;
  }
  std::string error;
  const int pid = open_in_browser(uri, &error);
  if (pid < 0) {
    report_to_stderr("Could not open the browser (xdg-open): " + error);
    return;
  }
  g_child_watch_add(pid, reap, nullptr);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit shows what it can and downloads the rest
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && classify_link(uri) == LinkTarget::kApp) return FALSE;
  // A new window is never opened inside the app, not even for one of its own pages.
  if (classify_link(uri) != LinkTarget::kApp) route_elsewhere(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// alert, confirm and prompt as GTK dialogs over the page's window, answered asynchronously.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM &&
      type != WEBKIT_SCRIPT_DIALOG_PROMPT) {
    return FALSE;
  }
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                          alert ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
                                          webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), kProductName);
  gtk_window_set_role(GTK_WINDOW(box), "script-dialog");
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry, FALSE, FALSE, 0);
    gtk_widget_show(entry);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);

  struct Pending {
    WebKitScriptDialog* dialog;
    GtkWidget* entry;
  };
  auto* pending = new Pending{webkit_script_dialog_ref(dialog), entry};
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     const bool ok = response == GTK_RESPONSE_OK;
                     switch (webkit_script_dialog_get_dialog_type(p->dialog)) {
                       case WEBKIT_SCRIPT_DIALOG_CONFIRM:
                         webkit_script_dialog_confirm_set_confirmed(p->dialog, ok);
                         break;
                       case WEBKIT_SCRIPT_DIALOG_PROMPT:
                         // Cancel answers null; WebKit gives null when no text is set.
                         if (ok)
                           webkit_script_dialog_prompt_set_text(p->dialog, gtk_entry_get_text(GTK_ENTRY(p->entry)));
                         break;
                       default: break;
                     }
                     webkit_script_dialog_close(p->dialog);
                     webkit_script_dialog_unref(p->dialog);
                     delete p;
                     gtk_widget_destroy(GTK_WIDGET(box));
                   }),
                   pending);
  gtk_widget_show(box);
  return TRUE;
}

// A page whose process ended unasked (it crashed, or the system ended it for its memory) is loaded
// again, so that the window never stays blank; a page that keeps ending is loaded again at most
// kReloads times in kReloadWindowUs, then left as it is (and said so on stderr).
constexpr int kReloads = 3;
constexpr gint64 kReloadWindowUs = 5LL * 60 * 1000 * 1000;

struct Reloads {
  std::vector<gint64> at;  // monotonic times of the recent reloads
};

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it used more memory than allowed";
    default: return "it was ended";
  }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // the program's own doing
  auto* reloads = static_cast<Reloads*>(data);
  const gint64 now = g_get_monotonic_time();
  std::erase_if(reloads->at, [now](gint64 t) { return now - t > kReloadWindowUs; });
  const char* uri = webkit_web_view_get_uri(view);
  const std::string page = uri && *uri ? uri : "(its address unknown)";
  if (static_cast<int>(reloads->at.size()) >= kReloads) {
    report_to_stderr("tessaryn: the page " + page + " stopped (" + termination_reason(reason) +
                     ") again; it was loaded again " + std::to_string(kReloads) +
                     " times in five minutes and is not loaded again");
    return;
  }
  reloads->at.push_back(now);
  report_to_stderr("tessaryn: the page " + page + " stopped (" + termination_reason(reason) + "); loading it again");
  // Loaded from the main loop rather than inside WebKit's own signal.
  g_idle_add(
      [](gpointer v) -> gboolean {
        auto* view = static_cast<WebKitWebView*>(v);
        webkit_web_view_reload(view);
        g_object_unref(view);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(view));
}

}  // namespace

void install_download_policy(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

void install_view_policy(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect_data(
      view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), new Reloads(),
      [](gpointer p, GClosure*) { delete static_cast<Reloads*>(p); }, GConnectFlags(0));
}

}  // namespace tessaryn::shell
