#include "pkg/llm/llm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/env.h"
#include "pkg/core/ids.h"

namespace talveron::llm {
namespace {

using ::testing::ElementsAre;

config::LLMProviderConfig Endpoint(std::string component, std::string model, std::string service = "",
                                   std::string base_url = "") {
  config::LLMProviderConfig p;
  p.Component = std::move(component);
  p.Model = std::move(model);
  p.Service = std::move(service);
  p.BaseURL = std::move(base_url);
  return p;
}

// Every test works with endpoint and service names of its own, so that the
// variables it sets cannot meet another test's; set variables are removed
// at the end.
class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& name : set_) (void)core::env::Unset(name);  // best effort clean-up
  }
  // A name unique to this test run, with the given stem.
  std::string Name(const std::string& stem) { return stem + "-" + core::NewUUID().substr(0, 8); }
  void SetEnv(const std::string& name, const std::string& value) {
    ASSERT_TRUE(core::env::Set(name, value));
    set_.insert(name);
  }

  std::set<std::string> set_;
};

// A key store answering from a map; records the names it was asked for.
class MapKeyStore : public KeyStore {
 public:
  explicit MapKeyStore(std::map<std::string, std::string> keys) : keys_(std::move(keys)) {}
  core::Result<std::string> GetKey(const std::string& name) override {
    asked.push_back(name);
    auto it = keys_.find(name);
    if (it == keys_.end()) return core::Fail("not found");
    return it->second;
  }
  std::vector<std::string> asked;

 private:
  std::map<std::string, std::string> keys_;
};

TEST(APIKeyEnvTest, UpperCaseWithUnderscores) {
  EXPECT_EQ(APIKeyEnv("openai-cn"), "TALVERON_LLM_API_KEY_OPENAI_CN");
  EXPECT_EQ(APIKeyEnv("Claude_2-x"), "TALVERON_LLM_API_KEY_CLAUDE_2_X");
  EXPECT_EQ(APIKeyEnv(""), "TALVERON_LLM_API_KEY_");
}

TEST(EstimateCostTest, PerThousandTokens) {
  EXPECT_DOUBLE_EQ(EstimateCost(1000, 500, {0.002, 0.004}), 0.002 + 0.002);
  EXPECT_EQ(EstimateCost(0, 0, {1, 1}), 0.0);
  EXPECT_EQ(EstimateCost(123, 456, {}), 0.0);
  // Each term in double precision, then added, without rounding.
  EXPECT_EQ(EstimateCost(3, 7, {0.1, 0.3}), 3.0 * 0.1 / 1000 + 7.0 * 0.3 / 1000);
}

TEST(KeySourceTest, Texts) {
  EXPECT_EQ(String(KeySource::kEnv), "env");
  EXPECT_EQ(String(KeySource::kStore), "store");
  EXPECT_EQ(String(KeySource::kNone), "none");
}

TEST_F(RegistryTest, LoadChecks) {
  struct Case {
    std::string name;
    config::LLMConfig cfg;
    std::string error;
  };
  std::vector<Case> cases = {
      {"no endpoints", {"mock", {}}, "llm.providers 为空：至少需要一个模型端点"},
      {"default missing", {"x", {{"mock", Endpoint("mock", "mock")}}}, "llm.default \"x\" 不在 providers 清单中"},
      {"empty component", {"a", {{"a", Endpoint("", "m")}}}, "llm.providers.a.component 不能为空"},
      {"empty model", {"a", {{"a", Endpoint("openai", "")}}}, "llm.providers.a.model 不能为空"},
  };
  for (const auto& c : cases) {
    auto reg = Registry::Load(c.cfg);
    ASSERT_FALSE(reg) << c.name;
    EXPECT_EQ(reg.error().Message(), c.error) << c.name;
  }
  // White space counts as content.
  auto reg = Registry::Load({"a", {{"a", Endpoint(" ", " ")}}});
  ASSERT_TRUE(reg) << reg.error().Message();
}

TEST_F(RegistryTest, TableQueries) {
  config::LLMConfig cfg;
  cfg.Default = "b";
  cfg.Providers["a"] = Endpoint("openai", "gpt", "s", "https://x.example/v1");
  cfg.Providers["b"] = Endpoint("claude", "sonnet");
  cfg.Providers["b"].Capabilities = {"text", "tool_call"};
  cfg.Providers["b"].Options = {{"max_tokens", 16384}, {"temperature", 0.5}};
  cfg.Providers["b"].Price = {0.003, 0.015};
  cfg.Providers["c"] = Endpoint("openai", "gpt", "s");
  auto reg = Registry::Load(cfg);
  ASSERT_TRUE(reg) << reg.error().Message();

  EXPECT_THAT((*reg)->Names(), ElementsAre("a", "b", "c"));
  EXPECT_THAT((*reg)->ServiceNames(), ElementsAre("b", "s"));
  EXPECT_TRUE((*reg)->HasService("s"));
  EXPECT_TRUE((*reg)->HasService("b"));
  EXPECT_FALSE((*reg)->HasService("a"));

  Provider def = (*reg)->Default();
  EXPECT_EQ(def.Name, "b");
  EXPECT_EQ(def.Service, "b");
  EXPECT_EQ(def.Component, "claude");
  EXPECT_EQ(def.Model, "sonnet");
  EXPECT_THAT(def.Capabilities, ElementsAre("text", "tool_call"));
  EXPECT_EQ(def.Options["max_tokens"], 16384);
  EXPECT_EQ(def.Price, (Price{0.003, 0.015}));

  auto a = (*reg)->Get("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Service, "s");
  EXPECT_EQ(a->BaseURL, "https://x.example/v1");

  auto missing = (*reg)->Get("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "模型端点 \"nope\" 不存在于 llm.providers");
}

TEST_F(RegistryTest, KeyLookup) {
  // Names of this run: two endpoints of one service, an endpoint without a
  // service, siblings on one base URL, and endpoints only the store knows.
  const std::string svc = Name("svc");
  const std::string a = Name("a"), b = Name("b");
  const std::string cn = "openai-cn";
  const std::string x = Name("x"), y = Name("y1"), z = Name("y2");
  const std::string st = Name("st"), st_svc = Name("st-svc");
  const std::string solo = Name("solo");
  const std::string url = "https://" + Name("host") + ".example/v1";

  config::LLMConfig cfg;
  cfg.Default = a;
  cfg.Providers[a] = Endpoint("openai", "m", svc, "https://a.example");
  cfg.Providers[b] = Endpoint("openai", "m", svc, "https://b.example");
  cfg.Providers[cn] = Endpoint("openai", "m", "", "https://cn.example");
  cfg.Providers[x] = Endpoint("openai", "m", Name("xs"), url);
  cfg.Providers[y] = Endpoint("claude", "m", Name("ys"), url);
  cfg.Providers[z] = Endpoint("openai", "m", Name("zs"), url);
  cfg.Providers[st] = Endpoint("openai", "m", st_svc, "https://st.example");
  cfg.Providers[solo] = Endpoint("openai", "m", "", "https://solo.example");
  auto reg = Registry::Load(cfg);
  ASSERT_TRUE(reg) << reg.error().Message();
  Registry& r = **reg;

  SetEnv(APIKeyEnv(svc), "k-svc");
  SetEnv(APIKeyEnv(cn), "k-cn");
  // The variable with the raw endpoint name is never read.
  SetEnv("TALVERON_LLM_API_KEY_" + solo, "k-raw");
  SetEnv(APIKeyEnv(y), "k-y1");
  SetEnv(APIKeyEnv(z), "k-y2");
  // An empty variable counts as unset.
  SetEnv(APIKeyEnv(st_svc), "");

  auto store = std::make_shared<MapKeyStore>(std::map<std::string, std::string>{{st, "k-store-endpoint"}});
  r.SetKeyStore(store);

  struct Case {
    std::string endpoint;
    std::string key;
    KeySource source;
  };
  std::vector<Case> cases = {
      {a, "k-svc", KeySource::kEnv},                // service variable, shared by a and b
      {b, "k-svc", KeySource::kEnv},                //
      {cn, "k-cn", KeySource::kEnv},                // endpoint variable, "-" as "_"
      {x, "k-y1", KeySource::kEnv},                 // siblings on the same base URL, first in name order
      {st, "k-store-endpoint", KeySource::kStore},  // store, by endpoint name after the service
      {solo, "", KeySource::kNone},                 //
      {"unknown", "", KeySource::kNone},            //
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.APIKey(c.endpoint), c.key) << c.endpoint;
    EXPECT_EQ(r.APIKeySource(c.endpoint), c.source) << c.endpoint;
  }
  EXPECT_THAT(store->asked, ElementsAre(st_svc, st, solo));
}

TEST_F(RegistryTest, StoreKeyByService) {
  const std::string ep = Name("ep"), svc = Name("svc");
  auto reg = Registry::Load({ep, {{ep, Endpoint("openai", "m", svc)}}});
  ASSERT_TRUE(reg);
  auto store =
      std::make_shared<MapKeyStore>(std::map<std::string, std::string>{{svc, "k-service"}, {ep, "k-endpoint"}});
  (*reg)->SetKeyStore(store);
  EXPECT_EQ((*reg)->APIKey(ep), "k-service");
  EXPECT_EQ((*reg)->APIKeySource(ep), KeySource::kStore);
  EXPECT_THAT(store->asked, ElementsAre(svc));  // cached after the first lookup

  // The environment wins over the store once the cache is emptied.
  SetEnv(APIKeyEnv(svc), "k-env");
  EXPECT_EQ((*reg)->APIKey(ep), "k-service");
  (*reg)->InvalidateKeyCache();
  EXPECT_EQ((*reg)->APIKey(ep), "k-env");
  EXPECT_EQ((*reg)->APIKeySource(ep), KeySource::kEnv);
}

TEST_F(RegistryTest, StoreErrorsAndEmptyKeysMeanNone) {
  const std::string ep = Name("ep");
  auto reg = Registry::Load({ep, {{ep, Endpoint("openai", "m")}}});
  ASSERT_TRUE(reg);
  int calls = 0;
  (*reg)->SetKeyStore(KeyStoreFunc([&](const std::string&) -> core::Result<std::string> {
    ++calls;
    return calls == 1 ? core::Result<std::string>(core::Fail("database is locked")) : std::string();
  }));
  EXPECT_EQ((*reg)->APIKeySource(ep), KeySource::kNone);
  EXPECT_EQ(calls, 1);  // service equals the endpoint name: asked once
  (*reg)->InvalidateKeyCache();
  EXPECT_EQ((*reg)->APIKeySource(ep), KeySource::kNone);
  EXPECT_EQ(calls, 2);
}

TEST_F(RegistryTest, NoneStaysCachedUntilInvalidated) {
  const std::string ep = Name("ep");
  auto reg = Registry::Load({ep, {{ep, Endpoint("openai", "m")}}});
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)->APIKeySource(ep), KeySource::kNone);
  SetEnv(APIKeyEnv(ep), "late");
  EXPECT_EQ((*reg)->APIKey(ep), "");
  EXPECT_EQ((*reg)->APIKeySource(ep), KeySource::kNone);
  (*reg)->InvalidateKeyCache();
  EXPECT_EQ((*reg)->APIKey(ep), "late");
  EXPECT_EQ((*reg)->APIKeySource(ep), KeySource::kEnv);
}

TEST_F(RegistryTest, SetKeyStoreEmptiesTheCache) {
  const std::string ep = Name("ep");
  auto reg = Registry::Load({ep, {{ep, Endpoint("openai", "m")}}});
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)->APIKeySource(ep), KeySource::kNone);
  (*reg)->SetKeyStore(std::make_shared<MapKeyStore>(std::map<std::string, std::string>{{ep, "k"}}));
  EXPECT_EQ((*reg)->APIKey(ep), "k");
}

// Two empty base URLs stand for each driver's own default host: a key set
// for a claude endpoint must never be sent to OpenAI's default host.
TEST_F(RegistryTest, EmptyBaseURLsShareOnlyWithinOneDriver) {
  const std::string claude = Name("claude"), gpt = Name("gpt"), gpt2 = Name("gpt2");
  config::LLMConfig cfg;
  cfg.Default = gpt;
  cfg.Providers[claude] = Endpoint("claude", "sonnet");
  cfg.Providers[gpt] = Endpoint("openai", "gpt-4o");
  cfg.Providers[gpt2] = Endpoint("openai", "gpt-4o-mini");
  auto reg = Registry::Load(cfg);
  ASSERT_TRUE(reg);

  SetEnv(APIKeyEnv(claude), "k-claude");
  EXPECT_EQ((*reg)->APIKey(gpt), "");
  EXPECT_EQ((*reg)->APIKeySource(gpt), KeySource::kNone);

  SetEnv(APIKeyEnv(gpt2), "k-gpt2");
  (*reg)->InvalidateKeyCache();
  EXPECT_EQ((*reg)->APIKey(gpt), "k-gpt2");
  EXPECT_EQ((*reg)->APIKey(claude), "k-claude");
}

TEST_F(RegistryTest, ReloadReplacesOrKeepsTheTable) {
  const std::string a = Name("a"), b = Name("b");
  auto reg = Registry::Load({a, {{a, Endpoint("openai", "m1")}}});
  ASSERT_TRUE(reg);
  Registry& r = **reg;
  SetEnv(APIKeyEnv(a), "k-a");
  EXPECT_EQ(r.APIKeySource(a), KeySource::kEnv);

  auto bad = r.Reload({"x", {{b, Endpoint("openai", "m2")}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "llm.default \"x\" 不在 providers 清单中");
  EXPECT_EQ(r.Default().Name, a);
  EXPECT_THAT(r.Names(), ElementsAre(a));

  ASSERT_TRUE(core::env::Unset(APIKeyEnv(a)));
  EXPECT_EQ(r.APIKeySource(a), KeySource::kEnv);  // still cached
  ASSERT_TRUE(r.Reload({b, {{a, Endpoint("openai", "m1")}, {b, Endpoint("claude", "m2")}}}));
  EXPECT_EQ(r.Default().Name, b);
  EXPECT_EQ(r.APIKeySource(a), KeySource::kNone);  // cache emptied
}

// The key store is asked with no lock of the registry held: it may call
// back into the registry, and a change it (or anyone) makes meanwhile is not
// buried under a cached stale answer.
TEST_F(RegistryTest, KeyStoreMayCallBackIntoTheRegistry) {
  const std::string ep = Name("ep");
  auto reg = Registry::Load({ep, {{ep, Endpoint("openai", "m")}}});
  ASSERT_TRUE(reg);
  Registry& r = **reg;
  int calls = 0;
  r.SetKeyStore(KeyStoreFunc([&](const std::string& name) -> core::Result<std::string> {
    ++calls;
    EXPECT_THAT(r.Names(), ElementsAre(ep));
    EXPECT_TRUE(r.Get(name));
    if (calls == 1) r.InvalidateKeyCache();
    return "k" + std::to_string(calls);
  }));
  EXPECT_EQ(r.APIKey(ep), "k1");  // answered, but not cached: the cache was emptied meanwhile
  EXPECT_EQ(r.APIKey(ep), "k2");
  EXPECT_EQ(r.APIKey(ep), "k2");  // cached now
  EXPECT_EQ(r.APIKeySource(ep), KeySource::kStore);
  EXPECT_EQ(calls, 2);
}

// A slow key store holds up nobody else: table queries and cached keys are
// answered while it is being asked.
TEST_F(RegistryTest, SlowKeyStoreBlocksNoReader) {
  const std::string slow = Name("slow"), fast = Name("fast");
  auto reg = Registry::Load(
      {slow, {{slow, Endpoint("openai", "m", "", "https://a.example")}, {fast, Endpoint("claude", "m")}}});
  ASSERT_TRUE(reg);
  Registry& r = **reg;
  SetEnv(APIKeyEnv(fast), "k-fast");
  EXPECT_EQ(r.APIKey(fast), "k-fast");

  std::promise<void> asked, answer;
  std::shared_future<void> answered = answer.get_future().share();
  r.SetKeyStore(KeyStoreFunc([&](const std::string&) -> core::Result<std::string> {
    asked.set_value();
    answered.wait();
    return std::string("k-slow");
  }));
  EXPECT_EQ(r.APIKey(fast), "k-fast");  // SetKeyStore emptied the cache: filled again here
  std::future<std::string> lookup = std::async(std::launch::async, [&] { return r.APIKey(slow); });
  asked.get_future().wait();
  EXPECT_THAT(r.Names(), ElementsAre(fast, slow));
  EXPECT_EQ(r.Default().Name, slow);
  EXPECT_EQ(r.APIKey(fast), "k-fast");
  answer.set_value();
  EXPECT_EQ(lookup.get(), "k-slow");
  EXPECT_EQ(r.APIKeySource(slow), KeySource::kStore);
}

TEST_F(RegistryTest, ConcurrentLookupsAndReloads) {
  const std::string a = Name("a"), b = Name("b");
  config::LLMConfig one{a, {{a, Endpoint("openai", "m")}, {b, Endpoint("openai", "m")}}};
  config::LLMConfig two{b, {{a, Endpoint("openai", "m")}, {b, Endpoint("openai", "m")}}};
  auto reg = Registry::Load(one);
  ASSERT_TRUE(reg);
  SetEnv(APIKeyEnv(a), "k");
  std::atomic<bool> wrong{false};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          if (t == 0) {
            (void)(*reg)->Reload(i % 2 ? one : two);  // both configurations are valid
          } else if ((*reg)->APIKey(b) != "k" || (*reg)->Names().size() != 2) {
            wrong = true;
          }
        }
      });
    }
  }
  EXPECT_FALSE(wrong);
}

}  // namespace
}  // namespace talveron::llm
