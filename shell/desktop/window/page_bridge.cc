#include "window/page_bridge.h"

#include "window/app_scheme.h"

namespace tessaryn::shell {

namespace {

// invoke(command, args) → Promise of the command's answer (a text or null); a failing command
// rejects with an Error whose message is the shell's failure text.
constexpr const char* kBridgeScript = R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.tessaryn;
  if (!handler || window.__TESSARYN_BRIDGE__) return;
  var bridge = Object.freeze({
    invoke: function (command, args) {
      var message = { command: String(command), args: args == null ? {} : args };
      return handler.postMessage(message).catch(function (error) {
        var text = typeof error === 'string' ? error : (error && error.message) || String(error);
        throw new Error(text);
      });
    }
  });
  Object.defineProperty(window, '__TESSARYN_BRIDGE__', { value: bridge, enumerable: false });
})();)JS";

struct BridgeContext {
  WebKitWebView* view;  // owns the content manager, so it outlives every message
  CommandRouter* router;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* ctx = static_cast<BridgeContext*>(data);
  g_autofree char* message = jsc_value_to_json(value, 0);
  CommandReply answer = dispatch_message(*ctx->router, message ? message : "");
  if (!answer.ok) {
    webkit_script_message_reply_return_error_message(reply, answer.error.c_str());
    return TRUE;
  }
  JSCContext* js = jsc_value_get_context(value);
  g_autoptr(JSCValue) result = answer.text ? jsc_value_new_string(js, answer.text->c_str()) : jsc_value_new_null(js);
  webkit_script_message_reply_return_value(reply, result);
  return TRUE;
}

// Only pages of the app scheme may call the shell.
gboolean on_message_checked(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
  auto* ctx = static_cast<BridgeContext*>(data);
  if (!is_app_page(webkit_web_view_get_uri(ctx->view))) {
    webkit_script_message_reply_return_error_message(reply, "shell commands are open only to the app's own pages");
    return TRUE;
  }
  return on_message(manager, value, reply, data);
}

void add_script(WebKitUserContentManager* manager, const std::string& source) {
  g_autoptr(WebKitUserScript) script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
}

}  // namespace

std::string backend_port_script(std::uint16_t port) {
  return "window.__TESSARYN_BACKEND_PORT__ = " + std::to_string(port) + ";";
}

void install_page_bridge(WebKitWebView* view, std::uint16_t port, CommandRouter* router) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  add_script(manager, backend_port_script(port));
  add_script(manager, kBridgeScript);
  auto* ctx = new BridgeContext{view, router};
  g_signal_connect_data(manager, "script-message-with-reply-received::tessaryn", G_CALLBACK(on_message_checked), ctx,
                        [](gpointer p, GClosure*) { delete static_cast<BridgeContext*>(p); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandlerName, nullptr);
}

}  // namespace tessaryn::shell
