/*
 * Runs a web view on the engine made by the installed factory or, without one, on a simulated
 * engine that fetches nothing from the network. A simulated load goes from navigate() through the
 * delegate's action policy to startLoad() and fetch(), then through the response policy to
 * commit(), which moves the history; without a delegate, navigate() fetches and commits at once. A
 * real engine reports through the engine... methods near the end, which ask the same delegates.
 * mutex_ guards the view's own state and is released before delegates, observers and completions
 * are called, since they may call back in.
 */
#include "platform/webkit/web_view.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "platform/core/assertion.h"
#include "platform/dispatch/queue.h"

namespace platform::webkit {

using platform::Value;

namespace {

// Local documents larger than this are loaded without reading their title.
constexpr std::size_t kMaxTitleScan = 4 * 1024 * 1024;

// Guards the factory and also the reason and failure flag below. The statics sit inside functions
// so that they are built on first use, whatever order the program's other statics are initialized
// in.
std::mutex& engineFactoryMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<WebEngineFactory>& engineFactory() {
  static std::shared_ptr<WebEngineFactory> factory;
  return factory;
}

// Load scripts have a lock of their own because they are shared by the whole process, while a web
// view's mutex_ covers one view only.
std::mutex& loadScriptsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, WebView::LoadScript>& loadScripts() {
  static std::map<std::string, WebView::LoadScript> scripts;
  return scripts;
}

// The underlying error repeats the domain, code and text but carries no URL; the outer one gives
// the URL both as a string and as an object, for callers that read either key.
platform::ErrorPtr urlError(std::int64_t code, const platform::URL& url, const std::string& text) {
  // As the loading system reports it: the failing URL (as a URL object) and the error of the
  // layer below.
  auto underlying = std::make_shared<const platform::Error>(
      kURLErrorDomain, code, platform::ValueMap{{Value("NSLocalizedDescription"), Value(text)}});
  return std::make_shared<const platform::Error>(
      kURLErrorDomain, code,
      platform::ValueMap{{Value("NSLocalizedDescription"), Value(text)},
                         {Value("NSErrorFailingURLStringKey"), Value(url.absoluteString())},
                         {Value("NSErrorFailingURLKey"),
                          Value(platform::ObjectPtr(std::make_shared<URLObject>(url)))},
                         {Value("NSUnderlyingError"), Value(platform::ErrorPtr(underlying))}});
}

std::string lower(std::string text) {
  // The unsigned char parameter matters: passing a negative char to std::tolower is undefined, and
  // bytes of UTF-8 text above 0x7F are negative where char is signed. Each byte maps to one byte,
  // so positions in the result are also positions in the original.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

Value optionalString(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value();
}

}  // namespace

void setWebEngineFactory(std::shared_ptr<WebEngineFactory> factory) {
  std::lock_guard lock(engineFactoryMutex());
  engineFactory() = std::move(factory);
}

// Returns a counted copy, so the factory stays alive for the caller even if another is installed
// meanwhile, and the lock is no longer held when the caller uses it.
std::shared_ptr<WebEngineFactory> webEngineFactory() {
  std::lock_guard lock(engineFactoryMutex());
  return engineFactory();
}

namespace {
std::optional<std::string>& reasonForSimulation() {
  static std::optional<std::string> reason;
  return reason;
}
bool& simulationAfterFailure() {
  static bool failure = false;
  return failure;
}
}  // namespace

// Reason and flag change under one lock, so that simulatedEngineReason() reads a matching pair. A
// reason once set can be replaced but not cleared here, even an empty one counts as set.
void setSimulatedEngineReason(std::string reason, bool failure) {
  std::lock_guard lock(engineFactoryMutex());
  reasonForSimulation() = std::move(reason);
  simulationAfterFailure() = failure;
}

// `failure` may be null when the caller wants the text only. The result is nullopt until a reason
// has been recorded.
std::optional<std::string> simulatedEngineReason(bool* failure) {
  std::lock_guard lock(engineFactoryMutex());
  if (failure) *failure = simulationAfterFailure();
  return reasonForSimulation();
}

// Searches a lower-case copy but cuts the title out of the original, so its case is kept. For
// "<TITLE lang=en> Hi </TITLE>" the tag opens at 0, '>' is at 14, the text starts at 15 and
// "</title" is at 19, which gives " Hi " and, trimmed, "Hi". The result is nullopt when a complete
// title element is not found within the first kMaxTitleScan bytes.
std::optional<std::string> titleOfDocument(const std::string& html) {
  const std::string folded = lower(html.substr(0, std::min(html.size(), kMaxTitleScan)));
  auto open = folded.find("<title");
  while (open != std::string::npos) {
    // "<title>" or "<title attr...>", not "<titles>".
    const char next = open + 6 < folded.size() ? folded[open + 6] : '\0';
    if (next == '>' || std::isspace(static_cast<unsigned char>(next))) break;
    // Skips the six characters just matched, so a tag such as "<titles>" cannot be found again and
    // the loop moves on.
    open = folded.find("<title", open + 6);
  }
  if (open == std::string::npos) return std::nullopt;
  auto start = folded.find('>', open);
  if (start == std::string::npos) return std::nullopt;
  ++start;
  auto end = folded.find("</title", start);
  if (end == std::string::npos) return std::nullopt;
  std::string title = html.substr(start, end - start);
  auto first = title.find_first_not_of(" \t\r\n\f\v");
  // A title of nothing but white space is an empty string, which callers can tell from nullopt, a
  // document without a title.
  if (first == std::string::npos) return std::string();
  auto last = title.find_last_not_of(" \t\r\n\f\v");
  return title.substr(first, last - first + 1);
}

// Records each delegate handler handed out and its answer. It is held by shared_ptr and has its
// own mutex because the handlers keep it too, and one may be called after the web view is gone.
// Entries are only appended, so an index stays valid while the vector grows.
struct WebView::HandlerLog {
  struct Entry {
    std::string kind;
    bool answered = false;
    Value answer;
  };
  std::mutex mutex;
  std::vector<Entry> entries;
};

WebView::WebView(std::shared_ptr<WebViewConfiguration> configuration)
    : configuration_(configuration ? std::move(configuration)
                                   : std::make_shared<WebViewConfiguration>()),
      handlers_(std::make_shared<HandlerLog>()) {
  // The factory is called with the factory lock released, so create() may itself install or remove
  // a factory. No shared_ptr owns the view yet, so shared_from_this() cannot be used during
  // create(). If engine_ stays empty, the view runs simulated.
  if (auto factory = webEngineFactory()) engine_ = factory->create(*this, configuration_);
}

WebView::~WebView() {
  engine_.reset();  // before the state it reports into goes
}

// The script applies to every simulated web view in the process and stays until replaced. fetch()
// looks it up by the exact absolute URL string, so a differing query or trailing slash does not
// match.
void WebView::scriptLoad(const std::string& url, LoadScript script) {
  std::lock_guard lock(loadScriptsMutex());
  loadScripts()[url] = std::move(script);
}

// Scripting the same source again replaces the earlier result, so there is at most one entry for
// each source and evaluateJavaScript() finds the latest.
void WebView::scriptJavaScript(const std::string& source, JavaScriptScript script) {
  std::lock_guard lock(mutex_);
  for (auto& entry : javaScript_) {
    if (entry.first == source) {
      entry.second = std::move(script);
      return;
    }
  }
  javaScript_.emplace_back(source, std::move(script));
}

std::optional<platform::URL> WebView::url() const {
  if (engine_) return engine_->url();
  std::lock_guard lock(mutex_);
  // While a load is under way its destination is given; once it commits, fails or is refused, the
  // answer is the committed history entry again.
  if (provisionalURL_) return provisionalURL_;
  if (!current_) return std::nullopt;
  return history_[*current_].url;
}

std::optional<std::string> WebView::title() const {
  if (engine_) return engine_->title();
  std::lock_guard lock(mutex_);
  return title_;
}

double WebView::estimatedProgress() const {
  std::lock_guard lock(mutex_);
  return estimatedProgress_;
}

bool WebView::canGoBack() const {
  if (engine_) return engine_->canGoBack();
  std::lock_guard lock(mutex_);
  return current_ && *current_ > 0;
}

bool WebView::canGoForward() const {
  if (engine_) return engine_->canGoForward();
  std::lock_guard lock(mutex_);
  // Adding one to the index, rather than taking one from the size, avoids wrapping around at zero.
  // With three entries, index 1 gives 2 < 3, true, and index 2 gives 3 < 3, false.
  return current_ && *current_ + 1 < history_.size();
}

// The URL is handed out as a URL object, not as text. A missing title or URL and an unknown key
// all come back as an empty Value.
Value WebView::valueForKey(const std::string& keyPath) const {
  if (keyPath == "estimatedProgress") return Value(estimatedProgress());
  if (keyPath == "title") return optionalString(title());
  if (keyPath == "URL") {
    auto current = url();
    return current ? Value(platform::ObjectPtr(std::make_shared<URLObject>(*current))) : Value();
  }
  if (keyPath == "canGoBack") return Value(canGoBack());
  if (keyPath == "canGoForward") return Value(canGoForward());
  return Value();
}

// The four observed values at one moment, the URL as text so that two snapshots can be compared.
// The simulated branch reads the fields directly because title() and canGoBack() would lock mutex_
// again, and it takes the committed entry, not the provisional URL.
WebView::Snapshot WebView::snapshot() const {
  if (engine_) {
    auto current = engine_->url();
    return {current ? Value(current->absoluteString()) : Value(), optionalString(engine_->title()),
            Value(engine_->canGoBack()), Value(engine_->canGoForward())};
  }
  std::lock_guard lock(mutex_);
  Snapshot s;
  s.url = current_ ? Value(history_[*current_].url.absoluteString()) : Value();
  s.title = optionalString(title_);
  s.canGoBack = Value(current_ && *current_ > 0);
  s.canGoForward = Value(current_ && *current_ + 1 < history_.size());
  return s;
}

// Notifies only for the keys that differ between `before` and now, so a reload that ends with the
// same URL and title reports neither. Call it without mutex_ held: snapshot() takes it, and
// observers may read the view.
void WebView::publishChanges(const Snapshot& before) {
  const Snapshot after = snapshot();
  // Snapshots hold the URL as text, while observers get an object as from valueForKey(). Text that
  // is missing or does not parse becomes an empty Value.
  auto urlObject = [](const Value& text) {
    if (!text.isString()) return Value();
    auto parsed = platform::URL::parse(text.asString());
    return parsed ? Value(platform::ObjectPtr(std::make_shared<URLObject>(*parsed))) : Value();
  };
  if (before.url != after.url)
    didChangeValueForKey("URL", urlObject(before.url), urlObject(after.url));
  if (before.title != after.title) didChangeValueForKey("title", before.title, after.title);
  if (before.canGoBack != after.canGoBack)
    didChangeValueForKey("canGoBack", before.canGoBack, after.canGoBack);
  if (before.canGoForward != after.canGoForward)
    didChangeValueForKey("canGoForward", before.canGoForward, after.canGoForward);
}

void WebView::setProgress(double progress) {
  double old;
  {
    std::lock_guard lock(mutex_);
    old = estimatedProgress_;
    estimatedProgress_ = progress;
  }
  // Sent after the lock is released, and only on a real change: setting 1.0 twice notifies once.
  if (old != progress) didChangeValueForKey("estimatedProgress", Value(old), Value(progress));
}

// Works out what a load would give without touching the view's state; the caller applies the
// outcome. HTML and files yield a title and no status code, while requests get their answer from
// the load scripts.
WebView::Outcome WebView::fetch(const Page& page) {
  Outcome outcome;
  switch (page.kind) {
  case Page::Kind::html:
    outcome.title = titleOfDocument(page.html);
    return outcome;
  case Page::Kind::file: {
    auto path = page.url.filePath();
    std::ifstream in(path ? *path : std::string(), std::ios::binary);
    if (!path || !in) {
      outcome.error = urlError(kURLErrorFileDoesNotExist, page.url,
                               "The requested URL was not found on this server.");
      return outcome;
    }
    // At most kMaxTitleScan bytes are read. A shorter file makes read() stop early, and gcount()
    // then gives the true length, so a 100-byte file leaves a 100-byte string with no zero padding
    // for the title search.
    std::string text(kMaxTitleScan, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    outcome.title = titleOfDocument(text);
    return outcome;
  }
  case Page::Kind::request:
    break;
  }
  // A request for a file URL reads the disk like loadFileURL() does and does not consult the load
  // scripts.
  if (page.url.isFileURL()) return fetch(Page(Page::Kind::file, page.url));
  // The script is copied out so that the process-wide lock is not held while the outcome is built.
  std::optional<LoadScript> script;
  {
    std::lock_guard lock(loadScriptsMutex());
    auto it = loadScripts().find(page.url.absoluteString());
    if (it != loadScripts().end()) script = it->second;
  }
  if (!script) {
    outcome.statusCode = 200;  // an unscripted page answers, empty
    return outcome;
  }
  if (script->failure) {
    outcome.error = urlError(kURLErrorUnknown, page.url, *script->failure);
    return outcome;
  }
  outcome.statusCode = script->statusCode;
  outcome.title = script->title;
  return outcome;
}

// Starts a simulated load. `historyIndex` names the entry to return to or reload; nullopt means a
// new entry. Nothing in the view changes until the delegate allows the action, so a refusal leaves
// URL, progress and history as they were.
void WebView::navigate(const Page& page, std::optional<std::size_t> historyIndex,
                       std::int64_t navigationType, bool mainFrame) {
  auto delegate = navigationDelegate();
  if (!delegate) {
    setProgress(0.1);
    Outcome outcome = fetch(page);
    setProgress(0.5);
    commit(page, historyIndex, outcome);
    return;
  }
  auto self = std::static_pointer_cast<WebView>(shared_from_this());
  auto frame = std::make_shared<FrameInfo>(mainFrame, URLRequest(page.url));
  auto action = std::make_shared<NavigationAction>(URLRequest(page.url), frame, navigationType);
  auto record = newHandler("navigationAction");
  // The handler may be called now or much later, so it holds the page by value and the view
  // weakly: a delegate that keeps the handler does not keep the web view alive.
  delegate->decidePolicyForNavigationAction(self, action,
                                            [weak = std::weak_ptr<WebView>(self), record, page,
                                             historyIndex, mainFrame](std::int64_t policy) {
                                              // The answer is recorded first, so it is logged even
                                              // when it is a refusal or the view has gone. A
                                              // second call gets false from record() and cannot
                                              // start the load twice.
                                              if (!record(Value(policy)) ||
                                                  policy != kNavigationPolicyAllow)
                                                return;
                                              if (auto webView = weak.lock())
                                                webView->startLoad(page, historyIndex, mainFrame);
                                            });
}

void WebView::startLoad(const Page& page, std::optional<std::size_t> historyIndex, bool mainFrame) {
  auto delegate = navigationDelegate();
  // The delegate may have gone away between the question and its answer; the load is then dropped
  // before any state changes.
  if (!delegate) return;
  auto self = std::static_pointer_cast<WebView>(shared_from_this());
  {
    std::lock_guard lock(mutex_);
    // Set before the delegate is told, so that url() already gives the destination inside
    // didStartProvisionalNavigation.
    provisionalURL_ = page.url;
  }
  delegate->didStartProvisionalNavigation(self);
  setProgress(0.1);
  Outcome outcome = fetch(page);
  // A failed load does not reach commit(): history and title keep the earlier page, and only the
  // error is stored. Progress still ends at 1.0, before the delegate hears of the failure.
  if (outcome.error) {
    {
      std::lock_guard lock(mutex_);
      provisionalURL_.reset();
      lastError_ = outcome.error;
      lastStatusCode_.reset();
    }
    setProgress(1.0);
    delegate->didFailProvisionalNavigation(self, outcome.error);
    return;
  }
  std::shared_ptr<URLResponse> response;
  // Only a request that went to the load scripts has a status code to report. HTML strings and
  // files, including a file URL asked for as a request, get a plain response of type text/html.
  if (page.kind == Page::Kind::request && !page.url.isFileURL() && outcome.statusCode) {
    response = std::make_shared<HTTPURLResponse>(page.url, *outcome.statusCode);
  } else {
    response = std::make_shared<URLResponse>(page.url, "text/html");
  }
  setProgress(0.5);
  auto record = newHandler("navigationResponse");
  delegate->decidePolicyForNavigationResponse(
      self, std::make_shared<NavigationResponse>(response, mainFrame),
      [weak = std::weak_ptr<WebView>(self), record, page, historyIndex,
       outcome](std::int64_t policy) {
        if (!record(Value(policy))) return;
        auto webView = weak.lock();
        if (!webView) return;
        // A refused response ends the load without an error: the provisional URL is dropped,
        // progress completes, and neither the history nor the delegate's finish or failure calls
        // are touched.
        if (policy != kNavigationPolicyAllow) {
          {
            std::lock_guard lock(webView->mutex_);
            webView->provisionalURL_.reset();
          }
          webView->setProgress(1.0);
          return;
        }
        webView->commit(page, historyIndex, outcome);
        // The delegate is read again because it may have been replaced or released while the
        // answer was pending.
        if (auto current = webView->navigationDelegate()) current->didFinishNavigation(webView);
      });
}

// Makes a fetched page the current one and tells observers. An outcome with an error, which comes
// here when there is no delegate, stores the error but leaves history and title alone.
void WebView::commit(const Page& page, std::optional<std::size_t> historyIndex,
                     const Outcome& outcome) {
  // Taken before the change, to compare with afterwards, and outside the locked block because
  // snapshot() takes mutex_ itself.
  const Snapshot before = snapshot();
  {
    std::lock_guard lock(mutex_);
    provisionalURL_.reset();
    lastError_ = outcome.error;
    lastStatusCode_ = outcome.statusCode;
    if (!outcome.error) {
      // The index was chosen before the policies were answered, and another load may have
      // shortened the history since; one that no longer exists is treated as a new entry.
      if (historyIndex && *historyIndex < history_.size()) {
        history_[*historyIndex] = page;
        current_ = historyIndex;
      } else {
        // A new page discards the entries ahead of the current one. With A, B, C and A current,
        // committing D erases B and C and leaves A, D with index 1.
        if (current_)
          history_.erase(history_.begin() + static_cast<std::ptrdiff_t>(*current_ + 1),
                         history_.end());
        history_.push_back(page);
        current_ = history_.size() - 1;
      }
      title_ = outcome.title;
    }
  }
  publishChanges(before);
  setProgress(1.0);
}

void WebView::clickLink(const platform::URL& url, std::int64_t navigationType, bool mainFrame) {
  navigate(Page(Page::Kind::request, url), std::nullopt, navigationType, mainFrame);
}

// Returns false, without calling `answered`, when there is no delegate, so the caller must settle
// the challenge itself. After true, the answer comes through `answered`, at most once, now or
// later.
bool WebView::receiveAuthenticationChallenge(
    const std::shared_ptr<ProtectionSpace>& space,
    std::function<void(std::int64_t, std::shared_ptr<URLCredential>)> answered) {
  auto delegate = navigationDelegate();
  if (!delegate) return false;
  auto record = newHandler("authenticationChallenge");
  delegate->didReceiveAuthenticationChallenge(
      std::static_pointer_cast<WebView>(shared_from_this()),
      std::make_shared<AuthenticationChallenge>(space),
      [record, space, answered = std::move(answered)](std::int64_t disposition,
                                                      std::shared_ptr<URLCredential> credential) {
        platform::ValueMap answer{{Value("disposition"), Value(disposition)}};
        // Without a credential the record holds the disposition alone; the other keys are added
        // only when there is one to describe.
        if (credential) {
          answer[Value("user")] = optionalString(credential->user);
          answer[Value("password")] = optionalString(credential->password);
          answer[Value("persistence")] = Value(credential->persistence);
          answer[Value("trust")] = Value(credential->trust != nullptr);
          // Whether the credential vouches for this challenge's own trust, not another's.
          if (credential->trust)
            answer[Value("trustOfThisChallenge")] = Value(credential->trust == space->serverTrust);
        }
        if (record(Value(std::move(answer))) && answered) answered(disposition, credential);
      });
  return true;
}

void WebView::terminateWebContentProcess() {
  if (auto delegate = navigationDelegate())
    delegate->webContentProcessDidTerminate(std::static_pointer_cast<WebView>(shared_from_this()));
}

void WebView::setNavigationDelegate(const std::shared_ptr<NavigationDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  navigationDelegate_ = delegate;
}

// The view holds its delegate weakly, so whoever sets one must keep it alive. The result is a
// strong reference that lasts through the caller's use of it, or null once the delegate is gone.
std::shared_ptr<NavigationDelegate> WebView::navigationDelegate() const {
  std::lock_guard lock(mutex_);
  return navigationDelegate_.lock();
}

void WebView::loadRequest(const URLRequest& request) {
  if (!request.url) return;
  if (engine_) return engine_->loadRequest(request);
  navigate(Page(Page::Kind::request, *request.url), std::nullopt);
}

void WebView::loadHTMLString(const std::string& html, const std::optional<platform::URL>& baseURL) {
  if (engine_) return engine_->loadHTMLString(html, baseURL);
  // Without a base URL the page is filed under about:blank, which is then what url() and the
  // history show.
  Page page(Page::Kind::html, baseURL ? *baseURL : *platform::URL::parse("about:blank"));
  page.html = html;
  navigate(page, std::nullopt);
}

void WebView::loadFileURL(const platform::URL& url, const platform::URL& readAccessURL) {
  if (engine_) return engine_->loadFileURL(url, readAccessURL);
  Page page(Page::Kind::file, url);
  page.readAccessURL = readAccessURL;
  navigate(page, std::nullopt);
}

// Does not move current_ itself: commit() does so once the load is allowed, so a refused step back
// leaves the view where it was. The page is copied out because navigate() must run without the
// lock.
void WebView::goBack() {
  if (engine_) return engine_->goBack();
  std::optional<Page> page;
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    if (!current_ || *current_ == 0) return;
    index = *current_ - 1;
    page = history_[index];
  }
  navigate(*page, index);
}

void WebView::goForward() {
  if (engine_) return engine_->goForward();
  std::optional<Page> page;
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    // With three entries, index 1 goes on to 2, while index 2 gives 3 >= 3 and returns.
    if (!current_ || *current_ + 1 >= history_.size()) return;
    index = *current_ + 1;
    page = history_[index];
  }
  navigate(*page, index);
}

void WebView::reload() {
  if (engine_) return engine_->reload();
  std::optional<Page> page;
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    if (!current_) return;
    index = *current_;
    page = history_[index];
  }
  // Passing the current index makes commit() overwrite this entry, so a reload adds nothing and
  // keeps the entries ahead.
  navigate(*page, index);
}

// Completes with the engine's result or, simulated, with the one scripted for exactly this source.
// A source without a script is answered with an error rather than silence, so the caller's
// completion still runs.
void WebView::evaluateJavaScript(const std::string& source, JavaScriptCompletion completion) {
  if (engine_) {
    // The web view lives until its evaluation completes.
    return engine_->evaluateJavaScript(
        source, [self = shared_from_this(), completion = std::move(completion)](
                    std::optional<platform::Value> result, platform::ErrorPtr error) {
          if (completion) completion(std::move(result), std::move(error));
        });
  }
  std::optional<JavaScriptScript> script;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : javaScript_) {
      if (entry.first == source) script = entry.second;
    }
  }
  if (!script) {
    script.emplace();
    script->error = std::make_shared<const platform::Error>(
        kSimulatedEngineErrorDomain, 1,
        platform::ValueMap{{Value("NSLocalizedDescription"),
                            Value("The simulated engine has no result scripted for this "
                                  "script.")}});
  }
  if (!completion) return;
  auto self = shared_from_this();  // the web view lives until its evaluation completes
  // Queued rather than called here, so the completion does not run before evaluateJavaScript() has
  // returned to a caller on the main thread. A scripted error takes precedence: the result is then
  // withheld.
  platform::mainQueue()->async(
      [self = std::move(self), script = std::move(*script), completion = std::move(completion)] {
        completion(script.error ? std::nullopt : script.result, script.error);
      });
}

std::optional<std::string> WebView::customUserAgent() const {
  std::lock_guard lock(mutex_);
  return customUserAgent_;
}

void WebView::setCustomUserAgent(std::optional<std::string> userAgent) {
  {
    std::lock_guard lock(mutex_);
    customUserAgent_ = userAgent;
  }
  // The engine is told after the lock is released, so it may call back into the view, for instance
  // through a state report, without deadlocking.
  if (engine_) engine_->setCustomUserAgent(userAgent);
}

bool WebView::allowsBackForwardNavigationGestures() const {
  std::lock_guard lock(mutex_);
  return allowsBackForwardNavigationGestures_;
}

void WebView::setAllowsBackForwardNavigationGestures(bool allow) {
  std::lock_guard lock(mutex_);
  allowsBackForwardNavigationGestures_ = allow;
}

bool WebView::allowsLinkPreview() const {
  std::lock_guard lock(mutex_);
  return allowsLinkPreview_;
}

void WebView::setAllowsLinkPreview(bool allow) {
  std::lock_guard lock(mutex_);
  allowsLinkPreview_ = allow;
}

bool WebView::isInspectable() const {
  std::lock_guard lock(mutex_);
  return inspectable_;
}

void WebView::setInspectable(bool inspectable) {
  {
    std::lock_guard lock(mutex_);
    inspectable_ = inspectable;
  }
  if (engine_) engine_->setInspectable(inspectable);
}

// The view holds its host view weakly: callers share one while somebody keeps it, and the next
// call after that makes a new one. It is made under the lock so that two callers cannot each make
// their own; its constructor must therefore not call methods that take mutex_. The engine's show()
// runs only when a host view was made.
std::shared_ptr<WebViewHostView> WebView::view() {
  std::shared_ptr<WebViewHostView> view;
  {
    std::lock_guard lock(mutex_);
    if (auto shown = view_.lock()) return shown;
    view = std::make_shared<WebViewHostView>(std::static_pointer_cast<WebView>(shared_from_this()));
    view_ = view;
  }
  if (engine_) engine_->show();
  return view;
}

// A picture of the view for inspection. The "engine" key appears only with a real engine, and the
// back-forward list, its index and the load kind only with the simulated one, which keeps its
// history here.
platform::ValueMap WebView::engineState() const {
  if (engine_) {
    auto current = engine_->url();
    auto status = engine_->statusCode();
    std::lock_guard lock(mutex_);
    return {
        {Value("engine"), Value("real")},
        {Value("url"), current ? Value(current->absoluteString()) : Value()},
        {Value("title"), optionalString(engine_->title())},
        {Value("estimatedProgress"), Value(estimatedProgress_)},
        {Value("canGoBack"), Value(engine_->canGoBack())},
        {Value("canGoForward"), Value(engine_->canGoForward())},
        {Value("customUserAgent"), optionalString(customUserAgent_)},
        {Value("allowsBackForwardNavigationGestures"), Value(allowsBackForwardNavigationGestures_)},
        {Value("allowsLinkPreview"), Value(allowsLinkPreview_)},
        {Value("inspectable"), Value(inspectable_)},
        {Value("handlers"), Value(handlerRecords())},
        {Value("statusCode"), status ? Value(*status) : Value()},
        {Value("lastError"), lastError_ ? Value::map({{"domain", Value(lastError_->domain)},
                                                      {"code", Value(lastError_->code)}})
                                        : Value()},
    };
  }
  // handlerRecords() takes the handler log's mutex while mutex_ is held, so the order is mutex_
  // first; code holding the log's mutex must not ask for mutex_.
  std::lock_guard lock(mutex_);
  platform::ValueList list;
  for (const auto& page : history_)
    list.push_back(Value(page.url.absoluteString()));
  platform::ValueMap state{
      {Value("url"), current_ ? Value(history_[*current_].url.absoluteString()) : Value()},
      {Value("title"), optionalString(title_)},
      {Value("estimatedProgress"), Value(estimatedProgress_)},
      {Value("backForwardList"), Value(std::move(list))},
      {Value("currentIndex"), current_ ? Value(static_cast<std::int64_t>(*current_)) : Value()},
      {Value("customUserAgent"), optionalString(customUserAgent_)},
      {Value("allowsBackForwardNavigationGestures"), Value(allowsBackForwardNavigationGestures_)},
      {Value("allowsLinkPreview"), Value(allowsLinkPreview_)},
      {Value("inspectable"), Value(inspectable_)},
      {Value("handlers"), Value(handlerRecords())},
      {Value("statusCode"), lastStatusCode_ ? Value(*lastStatusCode_) : Value()},
      {Value("lastError"), lastError_ ? Value::map({{"domain", Value(lastError_->domain)},
                                                    {"code", Value(lastError_->code)}})
                                      : Value()},
  };
  // These keys exist only once a page has been committed; before that they are absent rather than
  // empty.
  if (current_) {
    const Page& page = history_[*current_];
    const char* kind = page.kind == Page::Kind::html   ? "html"
                       : page.kind == Page::Kind::file ? "file"
                                                       : "request";
    state[Value("loadKind")] = Value(kind);
    state[Value("readAccessURL")] =
        page.readAccessURL ? Value(page.readAccessURL->absoluteString()) : Value();
  }
  return state;
}

}  // namespace platform::webkit

namespace platform::webkit {

// Opens an unanswered entry and returns the function that closes it. That function gives true for
// the first answer, and callers act only then. If a policy handler is called with 1 and then 0,
// the first call stores 1 and returns true; the second is reported as a failed check, returns
// false and leaves 1 in place.
std::function<bool(Value)> WebView::newHandler(const std::string& kind) {
  auto log = handlers_;
  std::size_t index = 0;
  {
    std::lock_guard lock(log->mutex);
    index = log->entries.size();
    log->entries.push_back({kind, false, Value()});
  }
  // Captures the log and not the view, so a late answer is still recorded after the view has been
  // destroyed.
  return [log, index](Value answer) {
    std::lock_guard lock(log->mutex);
    auto& entry = log->entries[index];
    if (!LUMORA_CHECK(!entry.answered, "the " + entry.kind + " handler was called twice"))
      return false;
    entry.answered = true;
    entry.answer = std::move(answer);
    return true;
  };
}

// A handler the delegate has not called yet shows as answered false with an empty answer, which is
// how a forgotten one can be spotted.
platform::ValueList WebView::handlerRecords() const {
  std::lock_guard lock(handlers_->mutex);
  platform::ValueList list;
  for (const auto& entry : handlers_->entries) {
    list.push_back(Value::map({{"kind", Value(entry.kind)},
                               {"answered", Value(entry.answered)},
                               {"answer", entry.answer}}));
  }
  return list;
}

void WebView::setUIDelegate(const std::shared_ptr<UIDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  uiDelegate_ = delegate;
}

std::shared_ptr<UIDelegate> WebView::uiDelegate() const {
  std::lock_guard lock(mutex_);
  return uiDelegate_.lock();
}

// Built from url(), so during a simulated load it names the page being loaded. With no page at all
// the frame carries no request.
std::shared_ptr<FrameInfo> WebView::mainFrame() const {
  auto current = url();
  return std::make_shared<FrameInfo>(true, current ? std::optional<URLRequest>(URLRequest(*current))
                                                   : std::nullopt);
}

// Like the other panels below, returns false without calling `answered` when there is no UI
// delegate, leaving the caller to choose a default. An alert has no choice to record, so true only
// marks it as dismissed.
bool WebView::runJavaScriptAlertPanel(const std::string& message, std::function<void()> answered) {
  auto delegate = uiDelegate();
  if (!delegate) return false;
  auto record = newHandler("alert");
  delegate->runJavaScriptAlertPanel(std::static_pointer_cast<WebView>(shared_from_this()), message,
                                    mainFrame(), [record, answered = std::move(answered)] {
                                      if (record(Value(true)) && answered) answered();
                                    });
  return true;
}

bool WebView::runJavaScriptConfirmPanel(const std::string& message,
                                        std::function<void(bool)> answered) {
  auto delegate = uiDelegate();
  if (!delegate) return false;
  auto record = newHandler("confirm");
  delegate->runJavaScriptConfirmPanel(std::static_pointer_cast<WebView>(shared_from_this()),
                                      message, mainFrame(),
                                      [record, answered = std::move(answered)](bool confirmed) {
                                        if (record(Value(confirmed)) && answered)
                                          answered(confirmed);
                                      });
  return true;
}

bool WebView::runJavaScriptTextInputPanel(
    const std::string& prompt, const std::optional<std::string>& defaultText,
    std::function<void(std::optional<std::string>)> answered) {
  auto delegate = uiDelegate();
  if (!delegate) return false;
  auto record = newHandler("prompt");
  delegate->runJavaScriptTextInputPanel(
      std::static_pointer_cast<WebView>(shared_from_this()), prompt, defaultText, mainFrame(),
      [record, answered = std::move(answered)](std::optional<std::string> text) {
        // The text is recorded before it is moved on to `answered`; the other order would log an
        // emptied string. No text is logged as an empty Value, apart from an empty string.
        if (record(optionalString(text)) && answered) answered(std::move(text));
      });
  return true;
}

bool WebView::requestMediaCapturePermission(std::int64_t type,
                                            std::function<void(std::int64_t)> answered) {
  auto delegate = uiDelegate();
  if (!delegate) return false;
  auto current = url();
  // A view with no page asks under an origin with empty scheme and host and port 0, so the
  // delegate still receives an object.
  auto origin =
      current ? SecurityOrigin::of(*current) : std::make_shared<SecurityOrigin>("", 0, "");
  auto record = newHandler("mediaCapturePermission");
  delegate->requestMediaCapturePermission(
      std::static_pointer_cast<WebView>(shared_from_this()), origin, mainFrame(), type,
      [record, answered = std::move(answered)](std::int64_t decision) {
        if (record(Value(decision)) && answered) answered(decision);
      });
  return true;
}

// The delegate answers by returning, so the entry is closed at once and needs no callback. The
// result says only that a delegate was asked; whether it made a web view is told through
// `openedWebView`, which may be null and is left untouched when there is no delegate.
bool WebView::openWindow(const platform::URL& url, bool* openedWebView) {
  auto delegate = uiDelegate();
  if (!delegate) return false;
  auto action = std::make_shared<NavigationAction>(URLRequest(url), nullptr, kNavigationTypeOther);
  auto record = newHandler("createWebView");
  auto created = delegate->createWebView(std::static_pointer_cast<WebView>(shared_from_this()),
                                         configuration_, action);
  record(Value(created != nullptr));
  if (openedWebView) *openedWebView = created != nullptr;
  return true;
}

}  // namespace platform::webkit

namespace platform::webkit {

// What the real engine reports. Each call runs on the main thread from the engine's own event
// handling; the delegates are asked exactly as for the simulated engine.

void WebView::engineStateChanged() {
  // By the time the engine reports, its state has already changed, so no earlier snapshot can be
  // taken; published_ keeps the one last told to observers. It is replaced before they are
  // notified, so a report that arrives from inside an observer compares with the new state and
  // does not repeat the change.
  LUMORA_CHECK_SEQUENCE(engineReports_);
  Snapshot before;
  {
    std::lock_guard lock(mutex_);
    before = published_;
  }
  Snapshot after = snapshot();
  {
    std::lock_guard lock(mutex_);
    published_ = after;
  }
  publishChanges(before);
}

void WebView::engineProgressChanged(double progress) {
  LUMORA_CHECK_SEQUENCE(engineReports_);
  setProgress(progress);
}

void WebView::engineDecidePolicyForNavigationAction(
    const platform::URL& url, std::int64_t navigationType, bool mainFrame,
    std::function<void(std::int64_t policy)> decisionHandler) {
  LUMORA_CHECK_SEQUENCE(engineReports_);
  auto delegate = navigationDelegate();
  // Without a delegate the engine goes ahead, and nothing is added to the handler log because
  // nobody was asked.
  if (!delegate) return decisionHandler(kNavigationPolicyAllow);
  auto frame = std::make_shared<FrameInfo>(mainFrame, URLRequest(url));
  auto action = std::make_shared<NavigationAction>(URLRequest(url), frame, navigationType);
  auto record = newHandler("navigationAction");
  delegate->decidePolicyForNavigationAction(
      std::static_pointer_cast<WebView>(shared_from_this()), action,
      [record, decisionHandler = std::move(decisionHandler)](std::int64_t policy) {
        // Only the first answer reaches the engine; a repeated one stops at record().
        if (record(Value(policy))) decisionHandler(policy);
      });
}

void WebView::engineDidStartProvisionalNavigation() {
  LUMORA_CHECK_SEQUENCE(engineReports_);
  if (auto delegate = navigationDelegate())
    delegate->didStartProvisionalNavigation(std::static_pointer_cast<WebView>(shared_from_this()));
}

void WebView::engineDecidePolicyForNavigationResponse(
    const std::shared_ptr<URLResponse>& response, bool mainFrame,
    std::function<void(std::int64_t policy)> decision) {
  LUMORA_CHECK_SEQUENCE(engineReports_);
  auto delegate = navigationDelegate();
  if (!delegate) return decision(kNavigationPolicyAllow);
  auto record = newHandler("navigationResponse");
  delegate->decidePolicyForNavigationResponse(
      std::static_pointer_cast<WebView>(shared_from_this()),
      std::make_shared<NavigationResponse>(response, mainFrame),
      [record, decision = std::move(decision)](std::int64_t policy) {
        if (record(Value(policy))) decision(policy);
      });
}

void WebView::engineDidFinishNavigation() {
  LUMORA_CHECK_SEQUENCE(engineReports_);
  {
    std::lock_guard lock(mutex_);
    // Cleared even without a delegate, so that engineState() does not go on showing the failure of
    // an earlier load.
    lastError_.reset();
  }
  if (auto delegate = navigationDelegate())
    delegate->didFinishNavigation(std::static_pointer_cast<WebView>(shared_from_this()));
}

void WebView::engineDidFailNavigation(const platform::ErrorPtr& error, bool provisional) {
  LUMORA_CHECK_SEQUENCE(engineReports_);
  {
    std::lock_guard lock(mutex_);
    // Stored before the delegate is looked up, so the error can be read from engineState() when
    // nobody is listening.
    lastError_ = error;
  }
  auto delegate = navigationDelegate();
  if (!delegate) return;
  auto self = std::static_pointer_cast<WebView>(shared_from_this());
  if (provisional) {
    delegate->didFailProvisionalNavigation(self, error);
  } else {
    delegate->didFailNavigation(self, error);
  }
}

void WebView::engineWebContentProcessDidTerminate() {
  LUMORA_CHECK_SEQUENCE(engineReports_);
  terminateWebContentProcess();
}

void WebView::engineReceiveAuthenticationChallenge(
    const std::shared_ptr<ProtectionSpace>& space,
    std::function<void(std::int64_t disposition, std::shared_ptr<URLCredential> credential)>
        completion) {
  LUMORA_CHECK_SEQUENCE(engineReports_);
  // `completion` is passed as a copy because it is still needed here when no delegate takes the
  // challenge; moved, it would be empty. The same holds for the panels and the permission request
  // below.
  if (!receiveAuthenticationChallenge(space, completion))
    completion(kAuthChallengePerformDefaultHandling, nullptr);
}

void WebView::engineDidReceiveScriptMessage(const std::string& name,
                                            std::optional<platform::Value> body) {
  LUMORA_CHECK_SEQUENCE(engineReports_);
  // A message is dropped when the configuration has no content controller to receive it.
  if (auto controller = configuration_->userContentController())
    controller->postScriptMessage(name, std::move(body));
}

void WebView::engineRunAlert(const std::string& message, std::function<void()> completion) {
  LUMORA_CHECK_SEQUENCE(engineReports_);
  // With no delegate to show the alert it counts as dismissed at once, so the engine is not left
  // waiting for an answer.
  if (!runJavaScriptAlertPanel(message, completion)) completion();
}

void WebView::engineRunConfirm(const std::string& message,
                               std::function<void(bool confirmed)> completion) {
  LUMORA_CHECK_SEQUENCE(engineReports_);
  // Unasked, a confirmation is answered no, and the prompt below is answered with no text, so a
  // page does not get a consent that nobody gave.
  if (!runJavaScriptConfirmPanel(message, completion)) completion(false);
}

void WebView::engineRunPrompt(const std::string& prompt,
                              const std::optional<std::string>& defaultText,
                              std::function<void(std::optional<std::string>)> completion) {
  LUMORA_CHECK_SEQUENCE(engineReports_);
  if (!runJavaScriptTextInputPanel(prompt, defaultText, completion)) completion(std::nullopt);
}

void WebView::engineRequestMediaCapturePermission(
    std::int64_t type, std::function<void(std::int64_t decision)> completion) {
  LUMORA_CHECK_SEQUENCE(engineReports_);
  // Without a delegate the view neither grants nor denies capture itself but hands back the
  // decision to prompt.
  if (!requestMediaCapturePermission(type, completion)) completion(kPermissionDecisionPrompt);
}

void WebView::engineOpenWindow(const platform::URL& url) {
  LUMORA_CHECK_SEQUENCE(engineReports_);
  openWindow(url);
}

}  // namespace platform::webkit
