/*
 * Drives web pages with WebKitGTK behind the platform's engine interfaces. startWebKitGtk brings
 * up GTK once, and both factory functions depend on its success. Each engine puts one web view in
 * a window of its own, turns GTK signals into calls on its client, and hands the client answer
 * callbacks that may run long after the signal returned. The website-data backend reads, dates and
 * clears cookies and stored data through asynchronous calls on the same shared web context.
 * Everything runs on the main thread, so the state the callbacks share needs no locks, and
 * exceptions from client code are stopped before they reach GLib's C frames.
 */
#include "platform/webkit_gtk/webkit_gtk_engine.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/core/assertion.h"
#include "platform/dispatch/main_loop.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/json.h"
#include "platform/glib/glib_main_context.h"
#include "platform/log/log.h"
#include "platform/webkit/navigation.h"
#include "platform/webkit/ui_delegate.h"
#include "platform/webkit/user_content_controller.h"
#include "platform/webkit/web_view.h"
#include "platform/webkit/web_view_configuration.h"
#include "platform/webkit_gtk/display_connection.h"

namespace platform::webkit {

namespace {

using platform::Value;

const platform::LogPtr& engineLog() {
  static const auto log = platform::Log::cached("com.lumora.webview", "engine");
  return log;
}

// A GObject reference held by C++ code (decisions and requests handed to the bridge).
template <typename T> std::shared_ptr<T> retained(T* object) {
  // Takes a reference of its own, so the object outlives the signal that delivered it. The last
  // copy of the returned pointer gives that reference back, which lets an answer callback be
  // copied, kept or dropped without further bookkeeping.
  g_object_ref(object);
  return std::shared_ptr<T>(object, [](T* held) { g_object_unref(held); });
}

// Runs `body` where an exception must not reach GLib's C frames: logged and dropped.
template <typename Body> void guarded(const char* where, Body&& body) {
  // Whatever follows the throwing statement inside `body` is skipped, so the callers keep the
  // freeing of GLib objects and the fallback answers outside the body they pass.
  try {
    body();
  } catch (const std::exception& e) {
    engineLog()->error(std::string(where) + ": " + e.what());
  } catch (...) {
    engineLog()->error(std::string(where) + ": unknown exception");
  }
}

// Null and empty stay distinct: null gives no value, "" gives an empty string.
std::optional<std::string> optionalText(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

// A JavaScript value as the bridge's value: undefined is none; numbers are doubles; arrays and
// objects go through their JSON form (a value JSON cannot carry is described as text).
std::optional<Value> valueOfJavaScript(JSCValue* value) {
  // A null pointer counts as undefined. JavaScript's null is a value of its own, so a script
  // returning null gives an empty Value, while one returning nothing gives no value at all.
  if (!value || jsc_value_is_undefined(value)) return std::nullopt;
  if (jsc_value_is_null(value)) return Value();
  if (jsc_value_is_boolean(value)) return Value(jsc_value_to_boolean(value) == TRUE);
  if (jsc_value_is_number(value)) return Value(jsc_value_to_double(value));
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    Value result(std::string(text ? text : ""));
    g_free(text);
    return result;
  }
  // For example {a: 1} becomes the text {"a":1} and is parsed back into a Value. When there is no
  // JSON text, or it does not parse, control falls through to the plain string conversion below.
  if (jsc_value_is_array(value) || jsc_value_is_object(value)) {
    char* json = jsc_value_to_json(value, 0);
    if (json) {
      platform::JSONReadOptions options;
      // Accepts a top level that is neither an array nor an object, because an object's JSON form
      // can be a bare string: a Date serializes that way.
      options.allowFragments = true;
      auto parsed = platform::JSONObjectWithData(json, nullptr, options);
      g_free(json);
      if (parsed) return parsed;
    }
  }
  char* text = jsc_value_to_string(value);
  Value result(std::string(text ? text : ""));
  g_free(text);
  return result;
}

// The loading system's error for a failed load of `uri`.
platform::ErrorPtr loadError(const GError* error, const char* uri) {
  // Stays -1 for every error domain but the network one and for network errors not listed here, so
  // a TLS failure is reported as -1 and a missing file as -1100.
  std::int64_t code = -1;  // unknown
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    if (error->code == WEBKIT_NETWORK_ERROR_CANCELLED) code = -999;
    if (error->code == WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST) code = -1100;
    if (error->code == WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL) code = -1002;
  }
  // GLib's message is copied into the map, since the GError belongs to the signal's emitter and is
  // gone once the handler has returned.
  platform::ValueMap info{{Value("NSLocalizedDescription"), Value(std::string(error->message))}};
  if (uri) {
    info[Value("NSErrorFailingURLStringKey")] = Value(std::string(uri));
    // The URL object is added only where the address parses. The string entry above is there
    // whenever the engine gave an address, so it is the one to rely on for an odd address.
    if (auto url = platform::URL::parse(uri))
      info[Value("NSErrorFailingURLKey")] =
          Value(platform::ObjectPtr(std::make_shared<URLObject>(*url)));
  }
  return std::make_shared<const platform::Error>(kURLErrorDomain, code, std::move(info));
}

// The default case takes WebKit's own "other" type together with types a later engine may add, so
// an unfamiliar navigation is still put to the client.
std::int64_t navigationTypeOf(WebKitNavigationType type) {
  switch (type) {
  case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
    return 0;
  case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    return 1;
  case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
    return 2;
  case WEBKIT_NAVIGATION_TYPE_RELOAD:
    return 3;
  case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
    return 4;
  default:
    return kNavigationTypeOther;
  }
}

// A number that is neither allow nor download ends in ignore, so an unexpected answer from the
// client stops the load instead of letting it through.
void applyPolicy(WebKitPolicyDecision* decision, std::int64_t policy) {
  if (policy == kNavigationPolicyAllow) {
    webkit_policy_decision_use(decision);
  } else if (policy == kNavigationPolicyDownload) {
    webkit_policy_decision_download(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
}

// Gives the challenge's method name for the schemes onAuthenticate passes on. The server trust and
// client certificate schemes do not get this far, because that handler cancels them first.
const char* authenticationMethodOf(WebKitAuthenticationScheme scheme) {
  switch (scheme) {
  case WEBKIT_AUTHENTICATION_SCHEME_HTTP_BASIC:
    return kAuthenticationMethodHTTPBasic;
  case WEBKIT_AUTHENTICATION_SCHEME_HTTP_DIGEST:
    return "NSURLAuthenticationMethodHTTPDigest";
  case WEBKIT_AUTHENTICATION_SCHEME_HTML_FORM:
    return "NSURLAuthenticationMethodHTMLForm";
  case WEBKIT_AUTHENTICATION_SCHEME_NTLM:
    return "NSURLAuthenticationMethodNTLM";
  case WEBKIT_AUTHENTICATION_SCHEME_NEGOTIATE:
    return "NSURLAuthenticationMethodNegotiate";
  default:
    return "NSURLAuthenticationMethodDefault";
  }
}

// The engine has a single permanent kind, so 2 and 3 end up the same. 0 and any number not listed
// keep nothing beyond the request.
WebKitCredentialPersistence persistenceOf(std::int64_t persistence) {
  switch (persistence) {
  case 1:
    return WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION;
  case 2:
  case 3:
    return WEBKIT_CREDENTIAL_PERSISTENCE_PERMANENT;
  default:
    return WEBKIT_CREDENTIAL_PERSISTENCE_NONE;
  }
}

// The process's one web context, made on first use and kept for the life of the process: every
// web view and the website-data backend share it, so a page's data and what the data store
// channel fetches and removes are one store. Its website data and caches lie under the state
// root (file_manager.h): WebsiteData for what the engine keeps (local storage, IndexedDB, media
// keys, salts, service workers, the cookie jar) and Caches/WebKit for its HTTP cache, cache
// storage and HSTS list; without a state root, the same folders under the XDG ones. The engine's
// default context would use the user's XDG folders named after the program whatever
// LUMORA_HOME says. The folders are made 0700 each time, however an earlier run left them: the
// engine writes its files (the cookie jar among them) readable by all, so the folders are what
// keeps other users out. Where the folders cannot be made so, the context keeps everything in
// memory (said once) rather than writing anywhere else. Main thread.
WebKitWebContext* sharedWebContext() {
  // The static's initializer runs once, at the first call. The context is not released anywhere,
  // so the pointer stays valid for callers that keep it.
  static WebKitWebContext* const context = [] {
    const platform::FileManager& files = platform::FileManager::defaultManager();
    platform::ErrorPtr error;
    const std::string data = files.directory(platform::SearchPathDirectory::WebsiteData, &error);
    std::string cache;
    if (!data.empty()) {
      const std::string caches = files.directory(platform::SearchPathDirectory::Caches, &error);
      if (!caches.empty()) {
        cache = platform::joinPath(caches, "WebKit");
        // Clearing the name makes a failure here count like a missing folder: even with a usable
        // data folder, the branch below then chooses the in-memory manager, so data and cache are
        // either both on disk or both in memory.
        if (!files.createPrivateDirectory(cache, &error)) cache.clear();
      }
    }
    WebKitWebsiteDataManager* manager = nullptr;
    if (data.empty() || cache.empty()) {
      engineLog()->error(
          "web view engine: no folder for website data (" +
          (error ? error->localizedDescription() : std::string("no home directory")) +
          "); pages keep their data in memory only");
      manager = webkit_website_data_manager_new_ephemeral();
    } else {
      // The manager's folders are fixed when it is constructed, hence both paths have to be known
      // and created by this point. The trailing null ends the property list.
      manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                "base-cache-directory", cache.c_str(), nullptr);
      // Cookies live on disk with the rest of the data, not in memory only.
      webkit_cookie_manager_set_persistent_storage(
          webkit_website_data_manager_get_cookie_manager(manager),
          platform::joinPath(data, "cookies.sqlite").c_str(),
          WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    // Made only after the cookie storage was set, so the jar on disk is in place before any page
    // of this context can load.
    WebKitWebContext* made = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);  // the context holds it
    return made;
  }();
  return context;
}

// One web view in one top-level window, with its signals translated for the client. The static
// handlers are C callbacks that get the engine back from their `data` pointer; those that need a
// verdict return TRUE at once and leave a retained request with the client, which answers when it
// is ready. The engine's address is registered with GLib, so it must stay where it was created.
class GtkWebEngine final : public WebEngine {
 public:
  GtkWebEngine(WebEngineClient& client, const std::shared_ptr<WebViewConfiguration>& configuration)
      : client_(client), configuration_(configuration) {
    // This call gives a full reference, which the destructor returns. The view takes its own
    // through the construction property below, and both properties are passed at construction
    // because a view cannot change them later.
    content_ = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", sharedWebContext(),
                                         "user-content-manager", content_, nullptr));
    // A new widget starts with a floating reference. Sinking it gives the engine a reference of
    // its own, so view_ stays valid after the window that contains it is destroyed.
    g_object_ref_sink(view_);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    // Gives the window a size from the start. Nothing appears on screen until show() is called,
    // yet pages can be loaded before that.
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    gtk_window_move(GTK_WINDOW(window_), 0, 0);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    // Signals are connected before any load can start, so the client misses no event of the first
    // page.
    connect(view_, "notify::uri", G_CALLBACK(onStateChanged));
    connect(view_, "notify::title", G_CALLBACK(onStateChanged));
    connect(webkit_web_view_get_back_forward_list(view_), "changed",
            G_CALLBACK(onBackForwardChanged));
    connect(view_, "notify::estimated-load-progress", G_CALLBACK(onProgress));
    connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy));
    connect(view_, "load-changed", G_CALLBACK(onLoadChanged));
    connect(view_, "load-failed", G_CALLBACK(onLoadFailed));
    connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated));
    connect(view_, "script-dialog", G_CALLBACK(onScriptDialog));
    connect(view_, "permission-request", G_CALLBACK(onPermissionRequest));
    connect(view_, "create", G_CALLBACK(onCreate));
    connect(view_, "authenticate", G_CALLBACK(onAuthenticate));
    // The first copy of scripts and message handlers, so that they are in place even before the
    // first load call takes them again.
    syncUserContent();
  }

  ~GtkWebEngine() override {
    // Disconnecting comes first: destroying the window can make the view emit signals, and these
    // would reach a half-destroyed engine. It also has to precede the unrefs, because the
    // back-forward list in signals_ belongs to the view.
    for (auto& [instance, id] : signals_)
      g_signal_handler_disconnect(instance, id);
    // Destroying takes the window out of GTK's own list of top-levels and takes the view down with
    // it. The unrefs that follow return only the references taken in the constructor.
    gtk_widget_destroy(window_);
    g_object_unref(window_);
    g_object_unref(view_);
    g_object_unref(content_);
  }

  std::optional<platform::URL> url() const override {
    // The engine has no address before the first load. Null and empty text both come out as no
    // URL, as does text that does not parse.
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri || !*uri) return std::nullopt;
    return platform::URL::parse(uri);
  }
  std::optional<std::string> title() const override {
    return optionalText(webkit_web_view_get_title(view_));
  }
  double estimatedProgress() const override {
    return webkit_web_view_get_estimated_load_progress(view_);
  }
  bool canGoBack() const override { return webkit_web_view_can_go_back(view_) == TRUE; }
  bool canGoForward() const override { return webkit_web_view_can_go_forward(view_) == TRUE; }
  std::optional<std::int64_t> statusCode() const override { return statusCode_; }

  void loadRequest(const URLRequest& request) override {
    syncUserContent();
    WebKitURIRequest* uriRequest = webkit_uri_request_new(request.url->absoluteString().c_str());
    if (request.allHTTPHeaderFields) {
      // The engine gives no header list for an address that is not HTTP, and the request's fields
      // are then left out.
      if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(uriRequest)) {
        // Replacing, not appending, leaves one value per name even where the engine had already
        // put in a header of that name.
        for (const auto& [name, value] : *request.allHTTPHeaderFields)
          soup_message_headers_replace(headers, name.c_str(), value.c_str());
      }
    }
    // The engine loads pages with GET and no body: other methods and bodies are not sent.
    if (request.httpMethod() != URLRequest::kDefaultMethod ||
        (request.httpBody && !request.httpBody->empty()))
      engineLog()->error("loadRequest: the engine loads pages with GET and no body; loading " +
                         request.url->absoluteString() + " that way");
    webkit_web_view_load_request(view_, uriRequest);
    g_object_unref(uriRequest);
  }

  void loadHTMLString(const std::string& html,
                      const std::optional<platform::URL>& baseURL) override {
    syncUserContent();
    webkit_web_view_load_html(view_, html.c_str(),
                              baseURL ? baseURL->absoluteString().c_str() : nullptr);
  }

  void loadFileURL(const platform::URL& url, const platform::URL& /*readAccessURL*/) override {
    syncUserContent();
    webkit_web_view_load_uri(view_, url.absoluteString().c_str());
  }

  void goBack() override { webkit_web_view_go_back(view_); }
  void goForward() override { webkit_web_view_go_forward(view_); }
  void reload() override {
    syncUserContent();
    webkit_web_view_reload(view_);
  }

  void evaluateJavaScript(const std::string& source, JavaScriptCompletion completion) override {
    // The completion moves to the heap because the C interface carries only a pointer.
    // onJavaScriptFinished takes it back and deletes it, and it runs once for each evaluation,
    // whether that succeeds or fails.
    auto* pending = new JavaScriptCompletion(std::move(completion));
    // The length -1 means the source ends at its first NUL character. The null world name runs it
    // in the page's own world, where it sees the page's variables and functions.
    webkit_web_view_evaluate_javascript(view_, source.c_str(), -1, nullptr, nullptr, nullptr,
                                        onJavaScriptFinished, pending);
  }

  void setCustomUserAgent(const std::optional<std::string>& userAgent) override {
    // Null puts the engine's own user agent back, so passing no value undoes an earlier custom
    // one.
    webkit_settings_set_user_agent(webkit_web_view_get_settings(view_),
                                   userAgent ? userAgent->c_str() : nullptr);
  }

  void setInspectable(bool inspectable) override {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_),
                                                inspectable ? TRUE : FALSE);
  }

  void show() override {
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

 private:
  // Records each handler so the destructor can disconnect it. Signals whose handlers expect an
  // engine as `data` belong here; the script message signals carry a MessageHandler instead and
  // are kept in handlers_.
  void connect(gpointer instance, const char* signal, GCallback callback) {
    signals_.emplace_back(instance, g_signal_connect(instance, signal, callback, this));
  }

  // The engine's user content follows the configuration's controller: its scripts and the names
  // of its message handlers, taken again before each load.
  void syncUserContent() {
    // An engine without a configuration, or a configuration without a controller, leaves the
    // engine's user content as it is.
    auto controller = configuration_ ? configuration_->userContentController() : nullptr;
    if (!controller) return;
    auto scripts = controller->userScripts();
    // The vectors compare shared pointers, not script text: replacing a script by another object
    // with the same source counts as a change, while editing an object in place does not.
    if (scripts != scripts_) {
      // The whole list is put in again on a change. Going from A, B to A, C removes both and adds
      // A and then C, which keeps the engine's injection order the same as the controller's.
      webkit_user_content_manager_remove_all_scripts(content_);
      for (const auto& script : scripts) {
        WebKitUserScript* userScript =
            webkit_user_script_new(script->source.c_str(),
                                   script->forMainFrameOnly ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME
                                                            : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   script->injectionTime == UserScriptInjectionTime::atDocumentStart
                                       ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
                                       : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
                                   nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, userScript);
        // The content manager holds its own reference to the script by now.
        webkit_user_script_unref(userScript);
      }
      // Remembered only after the engine has the scripts. Holding the shared pointers also keeps
      // the old objects alive, so a new script cannot reuse an old address and pass for an
      // unchanged one.
      scripts_ = std::move(scripts);
    }
    auto names = controller->scriptMessageHandlerNames();
    // First the names that are gone, then the new ones. With handlers a and b installed and the
    // controller now naming b and c, this loop drops a, the next adds c, and b keeps its
    // connection.
    for (auto it = handlers_.begin(); it != handlers_.end();) {
      if (std::find(names.begin(), names.end(), it->first) != names.end()) {
        ++it;
        continue;
      }
      webkit_user_content_manager_unregister_script_message_handler(content_, it->first.c_str());
      // The signal's data pointer is the MessageHandler that the erase below frees, so the
      // connection has to go first.
      g_signal_handler_disconnect(content_, it->second->signal);
      it = handlers_.erase(it);
    }
    for (const auto& name : names) {
      // An installed name is left alone, since connecting it twice would deliver each message
      // twice.
      if (handlers_.count(name)) continue;
      auto handler = std::make_unique<MessageHandler>(MessageHandler{this, name, 0});
      const std::string signal = "script-message-received::" + name;
      // Connected before the name is registered: once registered, a page can post to it, and a
      // message arriving with no handler connected would be lost. The signal's detail after "::"
      // limits this connection to messages for that one name.
      handler->signal =
          g_signal_connect(content_, signal.c_str(), G_CALLBACK(onScriptMessage), handler.get());
      if (!webkit_user_content_manager_register_script_message_handler(content_, name.c_str())) {
        // The handler is freed when this iteration ends, so its signal must not stay connected.
        // The name is not entered in handlers_, so the next sync tries it again.
        g_signal_handler_disconnect(content_, handler->signal);
        engineLog()->error("the message handler \"" + name + "\" could not be registered");
        continue;
      }
      handlers_.emplace(name, std::move(handler));
    }
  }

  // What one script message connection needs to find its way back: the engine and the name the
  // page posted to. It lives behind a unique_ptr in handlers_, so its address, which GLib holds,
  // does not change as the map grows.
  struct MessageHandler {
    GtkWebEngine* engine;
    std::string name;
    gulong signal;
  };

  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer data) {
    auto* handler = static_cast<MessageHandler*>(data);
    guarded("script message", [&] {
      // The value is converted while the signal still holds the result. A page posting undefined
      // gives a body with no value.
      auto body = valueOfJavaScript(webkit_javascript_result_get_js_value(result));
      handler->engine->client_.engineDidReceiveScriptMessage(handler->name, std::move(body));
    });
  }

  static void onStateChanged(GObject*, GParamSpec*, gpointer data) {
    guarded("state", [&] { static_cast<GtkWebEngine*>(data)->client_.engineStateChanged(); });
  }

  static void onBackForwardChanged(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer,
                                   gpointer data) {
    // Going back or forward becoming possible is reported as a plain state change; the client asks
    // canGoBack and canGoForward for the details.
    guarded("history", [&] { static_cast<GtkWebEngine*>(data)->client_.engineStateChanged(); });
  }

  static void onProgress(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkWebEngine*>(data);
    guarded("progress", [&] { self->client_.engineProgressChanged(self->estimatedProgress()); });
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkWebEngine*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // A page opening a window: the delegate is told, and no window is made.
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      guarded("new window", [&] {
        if (auto url = platform::URL::parse(uri ? uri : "")) self->client_.engineOpenWindow(*url);
      });
      // Ignored whether or not the address parsed or the client threw, so the request does not
      // turn into a window of the engine's.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Returning TRUE with a reference held lets the decision stay open after this handler returns.
    // `answer` can therefore be called at once or much later, and each of its copies keeps the
    // decision alive.
    auto held = retained(decision);
    auto answer = [held](std::int64_t policy) { applyPolicy(held.get(), policy); };
    bool asked = false;
    guarded("policy decision", [&] {
      if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        auto url = platform::URL::parse(uri ? uri : "");
        if (!url) return;
        // Set before the client is called, not after: a client that throws may already have
        // answered or stored `answer`, and the fallback below must not decide a second time.
        asked = true;
        self->client_.engineDecidePolicyForNavigationAction(
            *url, navigationTypeOf(webkit_navigation_action_get_navigation_type(action)), true,
            answer);
        return;
      }
      // The new-window type was handled above and the navigation type just now, so what is left is
      // a response decision and the cast fits.
      auto* responseDecision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(responseDecision);
      const bool mainFrame =
          webkit_response_policy_decision_is_main_frame_main_resource(responseDecision) == TRUE;
      asked = true;
      self->client_.engineDecidePolicyForNavigationResponse(self->responseOf(response, mainFrame),
                                                            mainFrame, answer);
    });
    // Reached with nothing asked when the address does not parse or something threw before the
    // question was put. The decision is then settled here, because the client has no callback to
    // settle it with.
    if (!asked) webkit_policy_decision_use(decision);
    return TRUE;
  }

  // Describes a response for the client and, for the main frame, updates statusCode_ on the way.
  // That happens before the client is asked about the response, so statusCode() already gives the
  // new page's status during that call.
  std::shared_ptr<URLResponse> responseOf(WebKitURIResponse* response, bool mainFrame) {
    const char* uri = webkit_uri_response_get_uri(response);
    auto url = platform::URL::parse(uri ? uri : "");
    const std::string scheme = url ? url->scheme() : "";
    if (scheme == "http" || scheme == "https") {
      std::map<std::string, std::string> fields;
      if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer out) {
              auto& map = *static_cast<std::map<std::string, std::string>*>(out);
              // A header that occurs more than once is joined into one field: Vary: Accept
              // followed by Vary: Origin gives "Accept, Origin". Names are compared exactly as
              // spelled.
              auto [it, added] = map.emplace(name, value);
              if (!added) it->second += std::string(", ") + value;
            },
            &fields);
      }
      const auto status = static_cast<std::int64_t>(webkit_uri_response_get_status_code(response));
      if (mainFrame) statusCode_ = status;
      return std::make_shared<HTTPURLResponse>(url, status, std::move(fields));
    }
    // A main page that did not come over HTTP has no status, and clearing it keeps the previous
    // page's 200 or 404 from being reported for this one. Frames inside the page leave the value
    // alone.
    if (mainFrame) statusCode_.reset();
    return std::make_shared<URLResponse>(
        url, optionalText(webkit_uri_response_get_mime_type(response)).value_or(""));
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWebEngine*>(data);
    guarded("load", [&] {
      switch (event) {
      case WEBKIT_LOAD_STARTED:
        // A new load starts without the mark that an earlier failure left.
        self->failed_ = false;
        self->client_.engineDidStartProvisionalNavigation();
        break;
      case WEBKIT_LOAD_COMMITTED:
        self->client_.engineStateChanged();
        break;
      case WEBKIT_LOAD_FINISHED:
        self->client_.engineStateChanged();
        // WebKit emits the finished event after a failed load too. failed_ tells the two apart, so
        // the client does not hear of success after a failure or after a load that was cancelled.
        if (!self->failed_) self->client_.engineDidFinishNavigation();
        break;
      default:
        break;
      }
    });
  }

  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                               gpointer data) {
    auto* self = static_cast<GtkWebEngine*>(data);
    // Set for cancelled loads as well, before they are filtered out below: such a load is reported
    // neither as failed nor as finished.
    self->failed_ = true;
    // A load the application cancelled or turned into a download ends without a failure.
    const bool byPolicy =
        (error->domain == WEBKIT_POLICY_ERROR &&
         error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED);
    // The flag passed with the error tells whether the load failed before its page was committed.
    // A refused connection fails at the started event and gives true; a connection lost halfway
    // through a committed page gives false.
    if (!byPolicy) {
      guarded("load failure", [&] {
        self->client_.engineDidFailNavigation(loadError(error, uri),
                                              event != WEBKIT_LOAD_COMMITTED);
      });
    }
    return TRUE;  // no error page
  }

  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                     gpointer data) {
    engineLog()->error("the page's web process ended (reason " +
                       std::to_string(static_cast<int>(reason)) + ")");
    guarded("termination", [&] {
      // The client is told after the log entry is written, so the reason is on record even if the
      // client throws. The engine object and its view remain, and a later load can use them.
      static_cast<GtkWebEngine*>(data)->client_.engineWebContentProcessDidTerminate();
    });
  }

  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<GtkWebEngine*>(data);
    // Copied out of the dialog, since the client may keep the text longer than the dialog lives.
    const std::string message = webkit_script_dialog_get_message(dialog);
    // The dialog stays open until the answer (or, unanswered, until the last handler goes). An
    // answer given within this signal needs no closing: the engine reads it when we return.
    struct Held {
      // Takes a reference so the dialog can be answered after the signal. Each answer callback
      // shares one Held, and when the last copy goes without an answer the destructor closes the
      // dialog, so a page is not left waiting on a forgotten callback.
      explicit Held(WebKitScriptDialog* theDialog) : dialog(webkit_script_dialog_ref(theDialog)) {}
      ~Held() {
        close();
        webkit_script_dialog_unref(dialog);
      }
      void close() {
        // Makes closing happen once. An answered dialog is not closed again when the last callback
        // is destroyed, and a second answer closes nothing.
        if (closed) return;
        closed = true;
        if (!inSignal) webkit_script_dialog_close(dialog);
      }
      WebKitScriptDialog* dialog;
      bool closed = false;
      bool inSignal = true;
    };
    auto held = std::make_shared<Held>(dialog);
    guarded("script dialog", [&] {
      switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_ALERT:
        self->client_.engineRunAlert(message, [held] { held->close(); });
        break;
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        // The result is stored before close(), because closing is what lets the page's script go
        // on and read it.
        self->client_.engineRunConfirm(message, [held](bool confirmed) {
          webkit_script_dialog_confirm_set_confirmed(held->dialog, confirmed ? TRUE : FALSE);
          held->close();
        });
        break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        self->client_.engineRunPrompt(
            message, optionalText(webkit_script_dialog_prompt_get_default_text(dialog)),
            [held](std::optional<std::string> text) {
              // No text is the prompt cancelled: the page gets null.
              if (text) webkit_script_dialog_prompt_set_text(held->dialog, text->c_str());
              held->close();
            });
        break;
      default:  // leaving the page: allowed
        // Set on the dialog directly, as the client is not asked. Marking it closed keeps the
        // destructor of Held from closing a dialog that was answered within the signal.
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        held->closed = true;
        break;
      }
    });
    // From here an answer has to close the dialog itself. The local `held` is released after this
    // line, so if the client threw or dropped its callback unanswered, the destructor sees the
    // flag down and closes the dialog.
    held->inSignal = false;
    return TRUE;
  }

  static gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request,
                                      gpointer data) {
    auto* self = static_cast<GtkWebEngine*>(data);
    // Only camera and microphone requests have a question the client can answer. Geolocation,
    // notifications and the other kinds are refused here without asking.
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      webkit_permission_request_deny(request);
      return TRUE;
    }
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const bool audio = webkit_user_media_permission_is_for_audio_device(media) == TRUE;
    const bool video = webkit_user_media_permission_is_for_video_device(media) == TRUE;
    // A request for both devices is one question with one answer: audio and video together ask for
    // camera and microphone, audio alone for the microphone, and the remaining case for the
    // camera.
    const std::int64_t type = audio && video ? kMediaCaptureTypeCameraAndMicrophone
                              : audio        ? kMediaCaptureTypeMicrophone
                                             : kMediaCaptureTypeCamera;
    // Keeps the request open after the handler returns, so the client can first ask the user and
    // answer later.
    auto held = retained(request);
    bool asked = false;
    guarded("permission request", [&] {
      asked = true;
      self->client_.engineRequestMediaCapturePermission(type, [held](std::int64_t decision) {
        // No prompt of our own: only a grant allows.
        if (decision == kPermissionDecisionGrant) {
          webkit_permission_request_allow(held.get());
        } else {
          webkit_permission_request_deny(held.get());
        }
      });
    });
    if (!asked) webkit_permission_request_deny(request);
    return TRUE;
  }

  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkWebEngine*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    guarded("new window", [&] {
      if (auto url = platform::URL::parse(uri ? uri : "")) self->client_.engineOpenWindow(*url);
    });
    // Null tells the engine that no view was made for the page's request. The client has the
    // address and can open it in a way of its own.
    return nullptr;
  }

  static gboolean onAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request,
                                 gpointer data) {
    auto* self = static_cast<GtkWebEngine*>(data);
    const WebKitAuthenticationScheme scheme = webkit_authentication_request_get_scheme(request);
    // These schemes ask for a verdict on a certificate, or for a certificate or its PIN, which a
    // user name and password cannot answer. They are cancelled without reaching the client.
    if (scheme == WEBKIT_AUTHENTICATION_SCHEME_SERVER_TRUST_EVALUATION_REQUESTED ||
        scheme == WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_REQUESTED ||
        scheme == WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_PIN_REQUESTED) {
      webkit_authentication_request_cancel(request);
      return TRUE;
    }
    auto space = std::make_shared<ProtectionSpace>(
        optionalText(webkit_authentication_request_get_host(request)).value_or(""),
        static_cast<std::int64_t>(webkit_authentication_request_get_port(request)),
        optionalText(webkit_authentication_request_get_realm(request)),
        authenticationMethodOf(scheme));
    // The challenge stays open until the client answers, which may take as long as a user needs to
    // type a password.
    auto held = retained(request);
    bool asked = false;
    guarded("authentication", [&] {
      asked = true;
      self->client_.engineReceiveAuthenticationChallenge(
          space, [held](std::int64_t disposition, std::shared_ptr<URLCredential> credential) {
            if (disposition == kAuthChallengeCancel) {
              webkit_authentication_request_cancel(held.get());
              return;
            }
            // A credential is usable only with a user name. A missing password is sent as an empty
            // one, and a credential without a user goes the same way as none at all.
            if (disposition == kAuthChallengeUseCredential && credential && credential->user) {
              WebKitCredential* answer = webkit_credential_new(
                  credential->user->c_str(), credential->password.value_or("").c_str(),
                  persistenceOf(credential->persistence));
              webkit_authentication_request_authenticate(held.get(), answer);
              // The credential was made for this one answer and is ours to free; the request does
              // not take it over.
              webkit_credential_free(answer);
              return;
            }
            // Default handling, a rejected space or no usable credential: go on without one.
            webkit_authentication_request_authenticate(held.get(), nullptr);
          });
    });
    if (!asked) webkit_authentication_request_cancel(request);
    return TRUE;
  }

  static void onJavaScriptFinished(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back what evaluateJavaScript put on the heap, so it is freed on every path. Nothing
    // here touches the engine object, so an evaluation may finish after the engine has been
    // destroyed.
    std::unique_ptr<JavaScriptCompletion> completion(static_cast<JavaScriptCompletion*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    guarded("script evaluation", [&] {
      // A caller that wants no result passes an empty completion. Only the call is skipped; the
      // error and the value are still released below.
      if (!*completion) return;
      if (error) {
        auto failure = std::make_shared<const platform::Error>(
            kWebKitErrorDomain, kWebKitErrorJavaScriptExceptionOccurred,
            platform::ValueMap{
                {Value("NSLocalizedDescription"), Value("A JavaScript exception occurred")},
                {Value("WKJavaScriptExceptionMessage"), Value(std::string(error->message))}});
        (*completion)(std::nullopt, failure);
      } else {
        (*completion)(valueOfJavaScript(value), nullptr);
      }
    });
    // Outside the guarded body, so both are released even if the completion throws.
    if (error) g_error_free(error);
    if (value) g_object_unref(value);
  }

  // Held by reference, so the client must outlive the engine.
  WebEngineClient& client_;
  // May be null. It is consulted at each sync, so changes to its controller reach the engine with
  // the next load call.
  const std::shared_ptr<WebViewConfiguration> configuration_;
  // The engine owns one reference to each of these three objects and returns them in the
  // destructor.
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::vector<std::pair<gpointer, gulong>> signals_;
  // The scripts last handed to the engine, kept to notice a change.
  std::vector<std::shared_ptr<UserScript>> scripts_;
  // The message handlers now registered, by name. GLib holds the addresses of the values.
  std::map<std::string, std::unique_ptr<MessageHandler>> handlers_;
  // The status of the main page's last response, empty before the first one and for a page not
  // loaded over HTTP.
  std::optional<std::int64_t> statusCode_;
  // Whether the present load has failed or was cancelled; onLoadStarted's case in onLoadChanged
  // clears it.
  bool failed_ = false;
};

class GtkWebEngineFactory final : public WebEngineFactory {
 public:
  std::unique_ptr<WebEngine>
  create(WebEngineClient& client,
         const std::shared_ptr<WebViewConfiguration>& configuration) override {
    // GTK and WebKit objects may only be made and used on the thread that initialized GTK.
    LUMORA_CHECK_MAIN_THREAD();
    return std::make_unique<GtkWebEngine>(client, configuration);
  }
};

// --- Cookies and website data ------------------------------------------------------------

struct DataTypeFlag {
  const char* name;
  WebKitWebsiteDataTypes flag;
};

// Read in both directions: dataTypesOf turns names into flags, and fetchDataRecordsOfTypes turns
// the flags found back into names. A kind missing here is removed only when every type is asked
// for.
const std::vector<DataTypeFlag>& dataTypeFlags() {
  static const std::vector<DataTypeFlag> flags = {
      {website_data_type::kCookies, WEBKIT_WEBSITE_DATA_COOKIES},
      {website_data_type::kMemoryCache, WEBKIT_WEBSITE_DATA_MEMORY_CACHE},
      {website_data_type::kDiskCache, WEBKIT_WEBSITE_DATA_DISK_CACHE},
      {website_data_type::kOfflineWebApplicationCache,
       WEBKIT_WEBSITE_DATA_OFFLINE_APPLICATION_CACHE},
      {website_data_type::kLocalStorage, WEBKIT_WEBSITE_DATA_LOCAL_STORAGE},
      {website_data_type::kSessionStorage, WEBKIT_WEBSITE_DATA_SESSION_STORAGE},
      {website_data_type::kWebSQLDatabases, WEBKIT_WEBSITE_DATA_WEBSQL_DATABASES},
      {website_data_type::kIndexedDBDatabases, WEBKIT_WEBSITE_DATA_INDEXEDDB_DATABASES},
  };
  return flags;
}

// The engine's flags of the named types; names it does not know add nothing. Every type named
// at once is all the engine keeps for pages, with the kinds no type names (cache storage,
// service workers, the HSTS list, the salts of media device identifiers): a page's data left
// after that would surprise.
WebKitWebsiteDataTypes dataTypesOf(const std::set<std::string>& types) {
  const auto& all = website_data_type::all();
  if (std::all_of(all.begin(), all.end(),
                  [&](const std::string& type) { return types.count(type) > 0; }))
    return WEBKIT_WEBSITE_DATA_ALL;
  // For example cookies plus an unknown name gives just the cookies flag, and unknown names alone
  // give 0, which the callers treat as nothing to do.
  unsigned flags = 0;
  for (const auto& entry : dataTypeFlags()) {
    if (types.count(entry.name)) flags |= entry.flag;
  }
  return static_cast<WebKitWebsiteDataTypes>(flags);
}

std::optional<std::string> textProperty(const platform::ValueMap& properties, const char* key) {
  // A property of another type counts as absent and is not converted to text.
  auto it = properties.find(Value(key));
  if (it == properties.end() || !it->second.isString()) return std::nullopt;
  return it->second.asString();
}

// A flag property: true, or text "TRUE"/"true"/"1"/"yes".
bool flagProperty(const platform::ValueMap& properties, const char* key) {
  auto it = properties.find(Value(key));
  if (it == properties.end()) return false;
  if (it->second.isBool()) return it->second.asBool();
  if (!it->second.isString()) return false;
  const std::string& text = it->second.asString();
  // The comparison is exact, so "True" or "YES" counts as not set.
  return text == "TRUE" || text == "true" || text == "1" || text == "yes";
}

// A number property given as a number or as decimal text.
std::optional<double> numberProperty(const platform::ValueMap& properties, const char* key) {
  auto it = properties.find(Value(key));
  if (it == properties.end()) return std::nullopt;
  if (it->second.isDouble()) return it->second.asDouble();
  if (it->second.isInt()) return static_cast<double>(it->second.asInt());
  if (it->second.isString()) {
    const std::string& text = it->second.asString();
    char* end = nullptr;
    // GLib's parser expects a decimal point in every locale. The C one would follow the user's
    // locale, which GTK sets at startup, and could stop at the point in "1.5".
    const double number = g_ascii_strtod(text.c_str(), &end);
    // The whole text has to be a number: "3600" gives 3600, while "3600s" and an HTTP date give
    // none. The latter is how soupCookieOf gets from a numeric Expires to its date branch.
    if (!text.empty() && end && *end == '\0') return number;
  }
  return std::nullopt;
}

// The engine's cookie for ours: name, value, domain and path, with its expiry (Max-Age in
// seconds, or Expires as seconds since 1970 or an HTTP date), Secure and SameSite. Without an
// expiry it lasts the session.
SoupCookie* soupCookieOf(const HTTPCookie& cookie) {
  const auto& properties = cookie.properties();
  // The final -1 makes a session cookie, which is what remains if no expiry below applies or its
  // date cannot be parsed. The caller owns the result and frees it with soup_cookie_free.
  SoupCookie* soup = soup_cookie_new(cookie.name().c_str(), cookie.value().c_str(),
                                     cookie.domain().c_str(), cookie.path().c_str(), -1);
  if (auto maxAge = numberProperty(properties, cookie_property::kMaximumAge)) {
    // Max-Age wins over Expires when both are given. Negative values are raised to 0 because
    // libsoup reads -1 as "lasts the session": a Max-Age of -1 is meant to expire the cookie at
    // once, and 0 does that.
    soup_cookie_set_max_age(soup, static_cast<int>(std::max(0.0, *maxAge)));
  } else if (auto expires = numberProperty(properties, cookie_property::kExpires)) {
    GDateTime* date = g_date_time_new_from_unix_utc(static_cast<gint64>(*expires));
    if (date) {
      soup_cookie_set_expires(soup, date);
      g_date_time_unref(date);
    }
  } else if (auto text = textProperty(properties, cookie_property::kExpires)) {
    GDateTime* date = soup_date_time_new_from_http_string(text->c_str());
    if (date) {
      soup_cookie_set_expires(soup, date);
      g_date_time_unref(date);
    }
  }
  soup_cookie_set_secure(soup, flagProperty(properties, cookie_property::kSecure) ? TRUE : FALSE);
  if (auto sameSite = textProperty(properties, cookie_property::kSameSitePolicy)) {
    std::string policy = *sameSite;
    // Lowercased so that "Lax" and "LAX" match as well. The unsigned char matters, since tolower
    // is undefined for negative values. A policy not listed below leaves libsoup's default in
    // place.
    std::transform(policy.begin(), policy.end(), policy.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (policy == "lax") soup_cookie_set_same_site_policy(soup, SOUP_SAME_SITE_POLICY_LAX);
    if (policy == "strict") soup_cookie_set_same_site_policy(soup, SOUP_SAME_SITE_POLICY_STRICT);
    if (policy == "none") soup_cookie_set_same_site_policy(soup, SOUP_SAME_SITE_POLICY_NONE);
  }
  return soup;
}

// Our cookie for the engine's: the properties it holds, Expires as seconds since 1970 and
// Secure as "TRUE" where set.
std::shared_ptr<HTTPCookie> cookieOf(SoupCookie* soup) {
  platform::ValueMap properties{
      {Value(cookie_property::kName), Value(std::string(soup_cookie_get_name(soup)))},
      {Value(cookie_property::kValue), Value(std::string(soup_cookie_get_value(soup)))},
      {Value(cookie_property::kDomain), Value(std::string(soup_cookie_get_domain(soup)))},
      {Value(cookie_property::kPath), Value(std::string(soup_cookie_get_path(soup)))}};
  // A session cookie has no expiry date, and its Expires property is then left out, not set to
  // zero.
  if (GDateTime* expires = soup_cookie_get_expires(soup))
    properties[Value(cookie_property::kExpires)] =
        Value(static_cast<double>(g_date_time_to_unix(expires)));
  if (soup_cookie_get_secure(soup)) properties[Value(cookie_property::kSecure)] = Value("TRUE");
  switch (soup_cookie_get_same_site_policy(soup)) {
  case SOUP_SAME_SITE_POLICY_LAX:
    properties[Value(cookie_property::kSameSitePolicy)] = Value("lax");
    break;
  case SOUP_SAME_SITE_POLICY_STRICT:
    properties[Value(cookie_property::kSameSitePolicy)] = Value("strict");
    break;
  // Any other policy is left without a property, so a reader sees SameSite only for lax and
  // strict.
  default:
    break;
  }
  return HTTPCookie::cookieWithProperties(properties);
}

// Holds a completion across one asynchronous engine call.
template <typename Completion> struct Pending { Completion completion; };

template <typename Completion> gpointer pending(Completion completion) {
  return new Pending<Completion>{std::move(completion)};
}

template <typename Completion> std::unique_ptr<Pending<Completion>> takePending(gpointer data) {
  // The type is lost in the void pointer, so the caller has to name exactly the type given to
  // pending(). Passing a std::shared_ptr<Join> there means asking for std::shared_ptr<Join> here;
  // another type would compile and misread the memory.
  return std::unique_ptr<Pending<Completion>>(static_cast<Pending<Completion>*>(data));
}

// Logs an engine call's failure; the caller's completion still runs.
void logFailure(const char* what, GError* error) {
  // Takes over the error and frees it, so callers must not read it afterwards. With no error it
  // does nothing, which lets them call it unconditionally.
  if (!error) return;
  engineLog()->error(std::string(what) + " failed: " + error->message);
  g_error_free(error);
}

// Runs `completion` once every one of the calls it was shared with (and the dispatcher, which
// holds one share until it has started them all) has finished.
class Join {
 public:
  explicit Join(std::function<void()> completion) : completion_(std::move(completion)) {}
  // Must be called before the operation it stands for is started, so that the count cannot fall to
  // zero while work is still to come.
  void add() { ++outstanding_; }
  void done() {
    // Traced for one clear and one cookie read: the count starts at 1, goes to 3 as both are
    // added, and the completion runs at the third done(), whichever of the three comes last.
    if (--outstanding_ > 0) return;
    guarded("website data removed", [&] {
      if (completion_) completion_();
    });
  }

 private:
  std::function<void()> completion_;
  // Starts at 1 for the dispatcher's own share. Without it, a first call that finished early would
  // run the completion before the second was added.
  int outstanding_ = 1;
};

double secondsNow() {
  // Wall-clock microseconds divided by 1,000,000, so it can be compared with the `since` that
  // callers pass as seconds since 1970.
  return static_cast<double>(g_get_real_time()) / static_cast<double>(G_TIME_SPAN_SECOND);
}

// When each of the engine's cookies last changed. The engine keeps no such date, so we note it:
// a cookie is dated when it is set through us, and at every look at the engine's cookies (a read
// through us, a change the engine reports, a removal), every cookie new or different since the
// last look is dated then (it changed after the last look, and by this one).
class CookieDates {
 public:
  // The cookie manager is borrowed from the website data manager, which GtkWebsiteData keeps
  // alive.
  explicit CookieDates(WebKitCookieManager* cookies) : cookies_(cookies) {}

  void noteSet(SoupCookie* cookie, double when) {
    // Enters the cookie's state along with its date, so the next noteAll finds the same state and
    // keeps this date instead of giving a later one.
    known_[keyOf(cookie)] = Known{stateOf(cookie), when};
  }

  // Brings the dates up to `all`, the engine's cookies now.
  void noteAll(GList* all, double when) {
    // The map is built anew from what the engine has now, so cookies that are gone drop out, and
    // one that returns later is dated afresh.
    std::map<Key, Known> seen;
    for (GList* item = all; item; item = item->next) {
      auto* cookie = static_cast<SoupCookie*>(item->data);
      const Key key = keyOf(cookie);
      const std::string state = stateOf(cookie);
      auto it = known_.find(key);
      // Example: a cookie with value 1 was dated 100. A look at 200 that still finds value 1 keeps
      // 100; one that finds value 2 dates it 200.
      seen[key] = it != known_.end() && it->second.state == state ? it->second : Known{state, when};
    }
    known_ = std::move(seen);
  }

  double dateOf(SoupCookie* cookie) const {
    auto it = known_.find(keyOf(cookie));
    // A cookie not yet seen counts as changed just now, so a removal by date includes it.
    return it == known_.end() ? secondsNow() : it->second.modifiedAt;
  }

  WebKitCookieManager* cookies() const { return cookies_; }

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  // What a cookie looked like at the last look, and when it came to look that way.
  struct Known {
    std::string state;
    double modifiedAt = 0;
  };
  static Key keyOf(SoupCookie* cookie) {
    // Name, domain and path together identify a cookie: the same name on two paths is two cookies
    // with separate dates.
    return {soup_cookie_get_name(cookie), soup_cookie_get_domain(cookie),
            soup_cookie_get_path(cookie)};
  }
  static std::string stateOf(SoupCookie* cookie) {
    GDateTime* expires = soup_cookie_get_expires(cookie);
    // Everything but the identity goes into one text to compare. Value abc, no expiry, secure, not
    // HTTP-only gives the parts "abc", "-1" and "s", followed by the number of the same-site
    // policy. Any difference counts as a change.
    return std::string(soup_cookie_get_value(cookie)) + "\n" +
           std::to_string(expires ? g_date_time_to_unix(expires) : -1) + "\n" +
           (soup_cookie_get_secure(cookie) ? "s" : "") +
           (soup_cookie_get_http_only(cookie) ? "h" : "") + "\n" +
           std::to_string(static_cast<int>(soup_cookie_get_same_site_policy(cookie)));
  }

  WebKitCookieManager* cookies_;
  std::map<Key, Known> known_;
};

// Cookies and stored data of the shared context. Each operation starts an engine call and returns;
// its completion runs later from the main loop, also after a failure, which is only logged.
// Callbacks get shared or weak pointers to the dates and not the backend itself, so they may
// finish after it is gone.
class GtkWebsiteData final : public WebsiteDataBackend {
 public:
  GtkWebsiteData()
      : manager_(WEBKIT_WEBSITE_DATA_MANAGER(
            g_object_ref(webkit_web_context_get_website_data_manager(sharedWebContext())))),
        dates_(std::make_shared<CookieDates>(
            webkit_website_data_manager_get_cookie_manager(manager_))) {
    // The signal needs a plain pointer as its data, so a weak pointer is put on the heap for it.
    // It lets the handler find the dates without keeping them alive.
    signalData_ = new std::weak_ptr<CookieDates>(dates_);
    changed_ =
        g_signal_connect(dates_->cookies(), "changed", G_CALLBACK(onCookiesChanged), signalData_);
  }
  ~GtkWebsiteData() override {
    // The handler reads signalData_, so it is disconnected before that is deleted. The manager
    // goes last, because the cookie manager used in the first line belongs to it.
    g_signal_handler_disconnect(dates_->cookies(), changed_);
    delete signalData_;
    g_object_unref(manager_);
  }

  void setCookie(const std::shared_ptr<HTTPCookie>& cookie,
                 std::function<void()> completion) override {
    LUMORA_CHECK_MAIN_THREAD();
    SoupCookie* soup = soupCookieOf(*cookie);
    // Dated before the engine is asked to add it: the change signal and any read that follow find
    // the state already known and keep this date.
    dates_->noteSet(soup, secondsNow());
    webkit_cookie_manager_add_cookie(
        dates_->cookies(), soup, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto held = takePending<std::function<void()>>(data);
          GError* error = nullptr;
          webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
          // A cookie the engine would not take is only logged. The completion still runs and
          // carries no sign of the failure.
          logFailure("setting a cookie", error);
          guarded("cookie set", [&] {
            if (held->completion) held->completion();
          });
        },
        pending(std::move(completion)));
    soup_cookie_free(soup);
  }

  void getAllCookies(std::function<void(Cookies)> completion) override {
    LUMORA_CHECK_MAIN_THREAD();
    // The dates are held weakly: if the backend goes before the read ends, the caller still gets
    // the cookies and only the dating is skipped.
    struct Read {
      std::function<void(Cookies)> completion;
      std::weak_ptr<CookieDates> dates;
    };
    webkit_cookie_manager_get_all_cookies(
        dates_->cookies(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto held = takePending<Read>(data);
          GError* error = nullptr;
          GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                     result, &error);
          // Noted before logFailure frees the error. A failed read has no list, and bringing the
          // dates up to an empty one would forget every date known.
          const bool read = error == nullptr;
          logFailure("reading the cookies", error);
          // Every look dates what is new since the last one: a page's cookie seen now was set by
          // now, though the engine may report its change only later (a busy engine took more
          // than a second), which would date it after a removal's date it preceded.
          if (read) {
            if (auto dates = held->completion.dates.lock()) dates->noteAll(list, secondsNow());
          }
          // A cookie that HTTPCookie refuses is left out. After a failed read the result is an
          // empty list.
          Cookies out;
          for (GList* item = list; item; item = item->next) {
            if (auto cookie = cookieOf(static_cast<SoupCookie*>(item->data)))
              out.push_back(std::move(cookie));
          }
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          guarded("cookies read", [&] { held->completion.completion(std::move(out)); });
        },
        pending(Read{std::move(completion), dates_}));
  }

  void
  fetchDataRecordsOfTypes(const std::set<std::string>& types,
                          std::function<void(std::vector<WebsiteDataRecord>)> completion) override {
    LUMORA_CHECK_MAIN_THREAD();
    using Completion = std::function<void(std::vector<WebsiteDataRecord>)>;
    const WebKitWebsiteDataTypes flags = dataTypesOf(types);
    if (flags == 0) {
      // Answered from the queue and not directly, so the completion runs after this method has
      // returned, as it does when the engine is asked.
      platform::mainQueue()->async([completion = std::move(completion)] { completion({}); });
      return;
    }
    webkit_website_data_manager_fetch(
        manager_, flags, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto held = takePending<Completion>(data);
          GError* error = nullptr;
          GList* list = webkit_website_data_manager_fetch_finish(
              WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
          logFailure("fetching website data", error);
          // One record per origin and type; the engine keeps no modification date. An origin
          // with only kinds no type names (asked for when every type is) counts as cached data,
          // so that it is seen, and removed with the rest.
          std::vector<WebsiteDataRecord> records;
          for (GList* item = list; item; item = item->next) {
            // An origin with cookies and local storage gives two records. One with only service
            // workers matches no entry of the table and gives a single disk cache record.
            const unsigned has =
                webkit_website_data_get_types(static_cast<WebKitWebsiteData*>(item->data));
            bool named = false;
            for (const auto& entry : dataTypeFlags()) {
              if (!(has & entry.flag)) continue;
              records.push_back(WebsiteDataRecord{entry.name, 0});
              named = true;
            }
            if (has && !named)
              records.push_back(WebsiteDataRecord{website_data_type::kDiskCache, 0});
          }
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
          guarded("website data fetched", [&] { held->completion(std::move(records)); });
        },
        pending(Completion(std::move(completion))));
  }

  void removeDataOfTypes(const std::set<std::string>& types, double since,
                         std::function<void()> completion) override {
    LUMORA_CHECK_MAIN_THREAD();
    // Shared by every call started below, each of which holds one share until it ends.
    auto join = std::make_shared<Join>(std::move(completion));
    const auto flags = static_cast<unsigned>(dataTypesOf(types));
    const double now = secondsNow();
    // The engine takes a span of 0 to mean all time, cookies included, so this path needs neither
    // the dates nor a cookie-by-cookie removal.
    if (since <= 0) {
      // Everything of these types: a time span of 0.
      if (flags) clear(flags, 0, join);
    } else if (flags && since <= now) {
      // The engine clears what changed in the time span ending now, except cookies, which it
      // cannot clear by time: those go one by one, by the dates we noted.
      const unsigned others = flags & ~static_cast<unsigned>(WEBKIT_WEBSITE_DATA_COOKIES);
      // With now at 1000 and since at 940 the span is 60 seconds, or 60,000,000 microseconds. It
      // is at least 1, because since equal to now would give 0, and 0 clears everything.
      const auto span =
          std::max<GTimeSpan>(1, static_cast<GTimeSpan>((now - since) * G_TIME_SPAN_SECOND));
      if (others) clear(others, span, join);
      if (flags & WEBKIT_WEBSITE_DATA_COOKIES) removeCookiesSince(since, join);
    }
    // A date still to come, or no type the engine knows: nothing to remove.
    platform::mainQueue()->async([join] { join->done(); });
  }

 private:
  static void onCookiesChanged(WebKitCookieManager* cookies, gpointer data) {
    // Fails once the backend and everything else sharing the dates are gone, and there is then
    // nothing to keep up.
    auto dates = static_cast<std::weak_ptr<CookieDates>*>(data)->lock();
    if (!dates) return;
    // The signal does not say which cookie changed, so all of them are read and compared with the
    // last look. The dates are passed on weakly again, as the backend may go before the read ends.
    webkit_cookie_manager_get_all_cookies(
        cookies, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer pendingDates) {
          auto held = takePending<std::weak_ptr<CookieDates>>(pendingDates);
          GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                     result, nullptr);
          if (auto live = held->completion.lock()) live->noteAll(list, secondsNow());
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        },
        pending(std::weak_ptr<CookieDates>(dates)));
  }

  void clear(unsigned flags, GTimeSpan span, const std::shared_ptr<Join>& join) {
    // Taken before the call starts and given back in its callback, also when the clearing failed:
    // otherwise the caller's completion would wait forever.
    join->add();
    webkit_website_data_manager_clear(
        manager_, static_cast<WebKitWebsiteDataTypes>(flags), span, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto held = takePending<std::shared_ptr<Join>>(data);
          GError* error = nullptr;
          webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                   &error);
          logFailure("removing website data", error);
          held->completion->done();
        },
        pending(join));
  }

  // Deletes the cookies dated at or after `since`.
  void removeCookiesSince(double since, const std::shared_ptr<Join>& join) {
    // What the read's callback needs. It holds the dates strongly, so a removal already under way
    // is carried through even if the backend is destroyed meanwhile.
    struct Removal {
      std::shared_ptr<CookieDates> dates;
      std::shared_ptr<Join> join;
      double since;
    };
    // This share covers the read and the loop over its result. It is returned only after the loop
    // has added a share for each deletion.
    join->add();
    webkit_cookie_manager_get_all_cookies(
        dates_->cookies(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto held = takePending<Removal>(data);
          auto& removal = held->completion;
          GError* error = nullptr;
          GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                     result, &error);
          logFailure("reading the cookies", error);
          // Done before the comparison, so that a page's cookie the engine has not reported yet
          // gets the present time as its date and is removed too.
          removal.dates->noteAll(list, secondsNow());
          for (GList* item = list; item; item = item->next) {
            auto* cookie = static_cast<SoupCookie*>(item->data);
            // With since at 940, a cookie dated 939 stays and one dated 940 or later goes.
            if (removal.dates->dateOf(cookie) < removal.since) continue;
            removal.join->add();
            webkit_cookie_manager_delete_cookie(
                WEBKIT_COOKIE_MANAGER(source), cookie, nullptr,
                [](GObject* cookieManager, GAsyncResult* deleted, gpointer pendingJoin) {
                  auto done = takePending<std::shared_ptr<Join>>(pendingJoin);
                  GError* deleteError = nullptr;
                  webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(cookieManager),
                                                             deleted, &deleteError);
                  logFailure("removing a cookie", deleteError);
                  // Returned after a failed deletion as well, so one stubborn cookie does not hold
                  // back the completion.
                  done->completion->done();
                },
                pending(removal.join));
          }
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          removal.join->done();
        },
        pending(Removal{dates_, join, since}));
  }

  // Declared before dates_, whose initializer takes the cookie manager from it; members are
  // initialized in this order.
  WebKitWebsiteDataManager* manager_;
  // Shared because removals under way keep the dates too, and the signal and the reads watch them
  // through weak pointers.
  std::shared_ptr<CookieDates> dates_;
  gulong changed_ = 0;
  std::weak_ptr<CookieDates>* signalData_ = nullptr;
};

// Tries each step in turn and stops at the first that fails, leaving `started` unset and the cause
// in `reason`. Later steps rely on earlier ones, so the order matters.
WebKitGtkStart startOnce() {
  WebKitGtkStart start;
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Used for messages and as a fallback name. Wayland comes first and an empty variable counts as
  // unset: WAYLAND_DISPLAY="" with DISPLAY=":0" gives ":0".
  const std::string named = wayland && *wayland ? wayland : x11 && *x11 ? x11 : "";
  if (named.empty()) {
    start.reason = "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
    // Set only here, so a caller can tell a machine with no display from a display that was named
    // but could not be used.
    start.noDisplay = true;
    return start;
  }
  if (!platform::MainLoop::isMainThread()) {
    start.reason = "not started on the main thread";
    return start;
  }
  // Done before GTK starts, so that the sources GTK adds to GLib's main context are served by the
  // platform's main loop from the beginning.
  if (!platform::integrateGLibMainContext()) {
    start.reason = "GLib's main context belongs to another thread";
    return start;
  }
  // The checking form reports a display that will not open; gtk_init would end the process
  // instead.
  if (!gtk_init_check(nullptr, nullptr)) {
    start.reason = "GTK cannot open the display " + named;
    return start;
  }
  // From here on a display that goes away ends the host the orderly way, not on the spot.
  watchDisplayConnection();
  GdkDisplay* display = gdk_display_get_default();
  // GTK may have opened another display than the variables suggested, so its own name for it is
  // preferred.
  start.display = display ? gdk_display_get_name(display) : named;
  start.version = std::to_string(webkit_get_major_version()) + "." +
                  std::to_string(webkit_get_minor_version()) + "." +
                  std::to_string(webkit_get_micro_version());
  start.started = true;
  return start;
}

}  // namespace

WebKitGtkStart startWebKitGtk() {
  LUMORA_CHECK_MAIN_THREAD();
  // The static keeps the first outcome for the life of the process. A failed start is kept as
  // well: later calls return the same reason and do not try again.
  static const WebKitGtkStart start = startOnce();
  return start;
}

std::shared_ptr<WebEngineFactory> makeWebKitGtkEngineFactory() {
  // The call itself starts GTK if nothing has yet, so the check fails only when that start failed,
  // and the caller then gets null.
  if (!LUMORA_CHECK(startWebKitGtk().started, "the web engine factory before GTK started"))
    return nullptr;
  return std::make_shared<GtkWebEngineFactory>();
}

std::shared_ptr<WebsiteDataBackend> makeWebKitGtkWebsiteDataBackend() {
  // As for the engine factory, a failed start gives null. Constructing the backend also makes the
  // shared web context if no view has done so before.
  if (!LUMORA_CHECK(startWebKitGtk().started, "the engine's website data before GTK started"))
    return nullptr;
  return std::make_shared<GtkWebsiteData>();
}

}  // namespace platform::webkit
