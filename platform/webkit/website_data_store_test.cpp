/*
 * Checks which property dictionaries make a cookie, then how the data store and its cookie jar
 * keep, replace, hand out and remove what they hold, first from memory and then with a backend
 * installed. The fixture owns the main loop: completions from the simulated store arrive only when
 * env_ is run, so tests look before and after running it. RecordingBackend completes inside the
 * call instead, which helps a test tell who answered.
 */
#include "platform/webkit/website_data_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/testing/test_environment.h"

namespace platform::webkit {
namespace {

using platform::Value;
namespace key = cookie_property;

platform::ValueMap properties(std::initializer_list<std::pair<const char*, Value>> entries) {
  platform::ValueMap map;
  for (const auto& [k, v] : entries)
    map[Value(k)] = v;
  return map;
}

TEST(HTTPCookieTest, WhichDictionariesMakeACookie) {
  struct Case {
    const char* what;
    platform::ValueMap dictionary;
    std::optional<std::string> domain;  // none: no cookie
    std::string path;
  };
  // A cookie needs a non-empty name, a string value, which may be empty, and a domain, given
  // directly or taken from the host of the origin URL. The path falls back to "/". A value of 3 or
  // a domain of true is refused rather than converted to text.
  const std::vector<Case> cases = {
      {"name, value, domain",
       properties({{key::kName, "n"}, {key::kValue, "v"}, {key::kDomain, "a.invalid"}}),
       "a.invalid", "/"},
      {"empty value is a value",
       properties({{key::kName, "n"}, {key::kValue, ""}, {key::kDomain, "a.invalid"}}), "a.invalid",
       "/"},
      {"origin URL gives the domain",
       properties(
           {{key::kName, "n"}, {key::kValue, "v"}, {key::kOriginURL, "https://b.invalid/x"}}),
       "b.invalid", "/"},
      {"path kept",
       properties({{key::kName, "n"},
                   {key::kValue, "v"},
                   {key::kDomain, "a.invalid"},
                   {key::kPath, "/p"}}),
       "a.invalid", "/p"},
      {"no name", properties({{key::kValue, "v"}, {key::kDomain, "a.invalid"}}), std::nullopt, ""},
      {"empty name",
       properties({{key::kName, ""}, {key::kValue, "v"}, {key::kDomain, "a.invalid"}}),
       std::nullopt, ""},
      {"no value", properties({{key::kName, "n"}, {key::kDomain, "a.invalid"}}), std::nullopt, ""},
      {"value not a string",
       properties({{key::kName, "n"}, {key::kValue, 3}, {key::kDomain, "a.invalid"}}), std::nullopt,
       ""},
      {"neither domain nor origin", properties({{key::kName, "n"}, {key::kValue, "v"}}),
       std::nullopt, ""},
      {"origin without a host",
       properties({{key::kName, "n"}, {key::kValue, "v"}, {key::kOriginURL, "no url"}}),
       std::nullopt, ""},
      {"domain not a string",
       properties({{key::kName, "n"}, {key::kValue, "v"}, {key::kDomain, true}}), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto cookie = HTTPCookie::cookieWithProperties(c.dictionary);
    if (!c.domain) {
      EXPECT_FALSE(cookie) << c.what;
      continue;
    }
    // ASSERT because the next lines use the pointer; it ends the whole test, so rows after a
    // failing one are not run.
    ASSERT_TRUE(cookie) << c.what;
    EXPECT_EQ(cookie->domain(), *c.domain) << c.what;
    EXPECT_EQ(cookie->path(), c.path) << c.what;
    // Reads back what it was made from, with domain and path filled in.
    auto expected = c.dictionary;
    // For the origin URL row this expects the original URL entry and, beside it, the derived
    // domain b.invalid and path "/".
    expected[Value(key::kDomain)] = Value(*c.domain);
    expected[Value(key::kPath)] = Value(c.path);
    EXPECT_EQ(cookie->properties(), expected) << c.what;
  }
}

class WebsiteDataStoreTest : public ::testing::Test {
 protected:
  // The domain is fixed, so in these tests name and path alone decide whether two cookies are the
  // same one.
  std::shared_ptr<HTTPCookie> cookie(const char* name, const char* value, const char* path = "/") {
    return HTTPCookie::cookieWithProperties(properties({{key::kName, name},
                                                        {key::kValue, value},
                                                        {key::kDomain, "a.invalid"},
                                                        {key::kPath, path}}));
  }
  // Runs the loop before returning, so the completion that writes to the local list has finished
  // by then. This also runs other completions already waiting.
  std::vector<std::string> jar(const HTTPCookieStore& store) {
    std::vector<std::string> out;
    store.getAllCookies([&](HTTPCookieStore::Cookies cookies) {
      for (const auto& c : cookies)
        out.push_back(c->name() + "=" + c->value() + "@" + c->path());
    });
    env_.runUntilIdle();
    return out;
  }

  platform::TestEnvironment env_{1000.0};
};

TEST_F(WebsiteDataStoreTest, TheJarKeepsOrderReplacesSameNameDomainAndPathAndHandsOutNewObjects) {
  WebsiteDataStore store;
  auto& cookies = *store.httpCookieStore();
  bool set = false;
  auto first = cookie("a", "1");
  cookies.setCookie(first, [&] { set = true; });
  EXPECT_FALSE(set);  // completions run on a later main-loop turn
  cookies.setCookie(cookie("b", "2"), nullptr);
  cookies.setCookie(cookie("a", "3", "/other"), nullptr);
  cookies.setCookie(cookie("a", "4"), nullptr);  // replaces "a" at "/" in place
  env_.runUntilIdle();
  EXPECT_TRUE(set);
  // The replacement takes the first slot, so "a=4" comes before "b=2" though it was set last; the
  // other path makes "a=3" a cookie of its own.
  EXPECT_EQ(jar(cookies), (std::vector<std::string>{"a=4@/", "b=2@/", "a=3@/other"}));

  // Both answers are held at once, so two different addresses must be two different objects and
  // not one address used again.
  std::vector<std::shared_ptr<HTTPCookie>> handedOut[2];
  for (auto& out : handedOut)
    cookies.getAllCookies([&out](HTTPCookieStore::Cookies c) { out = std::move(c); });
  env_.runUntilIdle();
  ASSERT_EQ(handedOut[0].size(), 3u);
  EXPECT_NE(handedOut[0][0], handedOut[1][0]);
  EXPECT_NE(handedOut[0][0].get(), first.get());
}

TEST_F(WebsiteDataStoreTest, RecordsAreFetchedByTypeAndRemovedWhenModifiedSinceTheDate) {
  WebsiteDataStore store;
  store.addRecord(website_data_type::kLocalStorage, 100);
  store.addRecord(website_data_type::kLocalStorage, 200);
  store.addRecord(website_data_type::kDiskCache, 300);
  // Gives the cookie the modification date 250, which the removal at 150 further down depends on.
  env_.setWallClock(250);
  store.httpCookieStore()->setCookie(cookie("c", "1"), nullptr);

  auto fetch = [&](std::set<std::string> types) {
    std::optional<std::vector<WebsiteDataStore::Record>> records;
    store.fetchDataRecordsOfTypes(types, [&](auto r) { records = std::move(r); });
    EXPECT_FALSE(records);
    env_.runUntilIdle();
    // 99 means no answer came at all and cannot be taken for one of the counts expected here.
    return records ? records->size() : 99u;
  };
  EXPECT_EQ(fetch({}), 0u);
  EXPECT_EQ(fetch({website_data_type::kLocalStorage}), 2u);
  EXPECT_EQ(fetch({website_data_type::kCookies, website_data_type::kDiskCache}), 2u);

  bool removed = false;
  // Of the named types, local storage from 200 and the cookie from 250 are at or after 150 and go.
  // Disk cache from 300 is later still but is not named, so it stays.
  store.removeDataOfTypes({website_data_type::kLocalStorage, website_data_type::kCookies}, 150,
                          [&] { removed = true; });
  env_.runUntilIdle();
  EXPECT_TRUE(removed);
  EXPECT_EQ(fetch({website_data_type::kLocalStorage}), 1u);  // the one from 100 stays
  EXPECT_EQ(fetch({website_data_type::kDiskCache}), 1u);     // another type: untouched
  EXPECT_TRUE(jar(*store.httpCookieStore()).empty());        // set at 250: removed
}

// Records what reaches it and answers from its own list, so a call that stays in the simulated
// store shows as missing here.
class RecordingBackend : public WebsiteDataBackend {
 public:
  void setCookie(const std::shared_ptr<HTTPCookie>& cookie,
                 std::function<void()> completion) override {
    calls.push_back("set " + cookie->name());
    cookies.push_back(cookie);
    completion();
  }
  void getAllCookies(std::function<void(Cookies)> completion) override {
    calls.push_back("get");
    completion(cookies);
  }
  void
  fetchDataRecordsOfTypes(const std::set<std::string>& types,
                          std::function<void(std::vector<WebsiteDataRecord>)> completion) override {
    calls.push_back("fetch " + std::to_string(types.size()));
    // The same disk cache record whatever was asked for, so a reply holding it cannot have come
    // from the simulated records of the test below.
    completion({WebsiteDataRecord{website_data_type::kDiskCache, 0}});
  }
  void removeDataOfTypes(const std::set<std::string>& types, double since,
                         std::function<void()> completion) override {
    // The cast makes the date print as 5; std::to_string on a double would give 5.000000.
    calls.push_back("remove " + std::to_string(types.size()) + " since " +
                    std::to_string(static_cast<int>(since)));
    completion();
  }
  std::vector<std::string> calls;
  Cookies cookies;
};

TEST_F(WebsiteDataStoreTest, WithABackendEveryCallGoesToTheEngineAndNoneToTheSimulatedJar) {
  WebsiteDataStore store;
  auto& cookies = *store.httpCookieStore();
  // This cookie and the record after it go in before the backend does. They must stay out of sight
  // while it is installed and be there again afterwards.
  cookies.setCookie(cookie("before", "1"), nullptr);
  store.addRecord(website_data_type::kLocalStorage, 10);
  env_.runUntilIdle();

  auto backend = std::make_shared<RecordingBackend>();
  // Set on the data store only; cookies refers to that store's own cookie store, which is switched
  // with it.
  store.setBackend(backend);
  bool set = false;
  cookies.setCookie(cookie("engine", "2"), [&] { set = true; });
  cookies.setCookie(nullptr, [&] {});  // no cookie: nothing for the engine
  // True before the loop has run, because the backend completed inside the call and the store adds
  // no turn of its own.
  EXPECT_TRUE(set);
  EXPECT_EQ(jar(cookies), (std::vector<std::string>{"engine=2@/"}));
  std::vector<WebsiteDataStore::Record> records;
  store.fetchDataRecordsOfTypes({website_data_type::kLocalStorage, website_data_type::kCookies},
                                [&](auto r) { records = std::move(r); });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, website_data_type::kDiskCache);
  bool removed = false;
  store.removeDataOfTypes({website_data_type::kCookies}, 5, [&] { removed = true; });
  EXPECT_TRUE(removed);
  env_.runUntilIdle();
  // The null cookie left no entry, and the number after "fetch" is how many types were passed on.
  EXPECT_EQ(backend->calls,
            (std::vector<std::string>{"set engine", "get", "fetch 2", "remove 1 since 5"}));

  // Without it, the simulated jar and records are as they were.
  store.setBackend(nullptr);
  EXPECT_EQ(jar(cookies), (std::vector<std::string>{"before=1@/"}));
  std::optional<std::size_t> simulated;
  store.fetchDataRecordsOfTypes({website_data_type::kLocalStorage},
                                [&](auto r) { simulated = r.size(); });
  env_.runUntilIdle();
  EXPECT_EQ(simulated, std::optional<std::size_t>(1));
}

TEST(WebsiteDataStoreDefaultTest, OneDefaultStorePerProcess) {
  // Compares pointers only. The default store outlives this test, so anything put into it would
  // still be there for later tests in the same process.
  auto a = WebsiteDataStore::defaultDataStore();
  EXPECT_EQ(a, WebsiteDataStore::defaultDataStore());
  EXPECT_EQ(a->httpCookieStore(), WebsiteDataStore::defaultDataStore()->httpCookieStore());
  EXPECT_NE(std::make_shared<WebsiteDataStore>()->httpCookieStore(), a->httpCookieStore());
}

}  // namespace
}  // namespace platform::webkit
