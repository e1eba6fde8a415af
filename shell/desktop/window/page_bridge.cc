/*
 * Lets the page's JavaScript call the shell's command router and get an answer back. Two scripts
 * run at document start and give the page the port and an invoke function, which posts a message
 * to WebKit's handler. The message passes the address check, is turned into JSON and dispatched,
 * and the answer returns as JSON that resolves or rejects the page's promise. The signal
 * connection carries the view and router as its data and frees that record when it goes away.
 */
#include "window/page_bridge.h"

#include <nlohmann/json.hpp>

#include "window/app_scheme.h"

namespace tessaryn::shell {

namespace {

// invoke(command, args) → Promise of the command's answer (a text or null); a failing command
// rejects with an Error whose message is the shell's failure text. Every message is answered with
// {ok: true, value: text | null} or {ok: false, error: text} (the protocol in shell/ui/README.md).
constexpr const char* kBridgeScript = R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.tessaryn;
  if (!handler || window.__TESSARYN_BRIDGE__) return;
  var bridge = Object.freeze({
    invoke: function (command, args) {
      var message = { command: String(command), args: args == null ? {} : args };
      return handler.postMessage(message).then(function (reply) {
        if (reply && reply.ok === false) throw new Error(String(reply.error));
        return reply && reply.value != null ? reply.value : null;
      });
    }
  });
  Object.defineProperty(window, '__TESSARYN_BRIDGE__', { value: bridge, enumerable: false });
})();)JS";

struct BridgeContext {
  WebKitWebView* view;  // owns the content manager, so it outlives every message
  CommandRouter* router;
};

void reply_with(WebKitScriptMessageReply* reply, JSCContext* js, const CommandReply& answer) {
  // The value starts as null, so a command that succeeds without a text still answers in full:
  // {"ok":true,"value":null}. The strings must be valid UTF-8, because dump() throws on others.
  nlohmann::ordered_json body = answer.ok ? nlohmann::ordered_json{{"ok", true}, {"value", nullptr}}
                                          : nlohmann::ordered_json{{"ok", false}, {"error", answer.error}};
  if (answer.ok && answer.text) body["value"] = *answer.text;
  const std::string text = body.dump();
  g_autoptr(JSCValue) value = jsc_value_new_from_json(js, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* ctx = static_cast<BridgeContext*>(data);
  // A value with no JSON form, such as undefined, gives a null pointer here and reaches the
  // dispatcher as an empty message.
  g_autofree char* message = jsc_value_to_json(value, 0);
  reply_with(reply, jsc_value_get_context(value), dispatch_message(*ctx->router, message ? message : ""));
  return TRUE;
}

// Only pages of the app scheme may call the shell.
gboolean on_message_checked(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
  auto* ctx = static_cast<BridgeContext*>(data);
  // The address is read for each message, because the view can move to another page after the
  // scripts were installed. A refusal is still a reply, so the page's promise rejects instead of
  // waiting forever.
  if (!is_app_page(webkit_web_view_get_uri(ctx->view))) {
    reply_with(reply, jsc_value_get_context(value),
               CommandReply::failure("shell commands are open only to the app's own pages"));
    return TRUE;
  }
  return on_message(manager, value, reply, data);
}

void add_script(WebKitUserContentManager* manager, const std::string& source) {
  // Frames inside the page get neither script. The two null lists put no limit on addresses, so
  // other pages do get them, and the check in on_message_checked is what refuses their calls.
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
  // Connected before the handler is registered, so that no message arrives without a listener. The
  // part after the colons must equal kBridgeHandlerName.
  g_signal_connect_data(
      manager, "script-message-with-reply-received::tessaryn", G_CALLBACK(on_message_checked), ctx,
      [](gpointer p, GClosure*) { delete static_cast<BridgeContext*>(p); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandlerName, nullptr);
}

}  // namespace tessaryn::shell
