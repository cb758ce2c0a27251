/*
 * Checks masking from the smallest piece up: key names, single secrets, entries, "NAME=value"
 * items, whole trees, and then the search for masked values in a patch. Expected texts are written
 * out in full, so a change in the number of bytes shown, in key order or in path form fails here.
 */
#include "internal/server/settingsapi/mask.h"

#include <gtest/gtest.h>

#include "pkg/core/json.h"

namespace talveron::server::settingsapi {
namespace {

// The parse result is used unchecked, so text must be valid JSON.
core::Json J(std::string_view text) { return *core::Parse(text); }

TEST(MaskTest, SensitiveKeysAreFoundInAnyLetterCase) {
  // "max_tokens" and "keyring" hold a sensitive word only as a part; "k_e_y" below has the letters
  // of "key" but not side by side.
  for (std::string_view key : {"api_key", "API_KEY", "Password", "refresh_token", "max_tokens", "keyring"}) {
    EXPECT_TRUE(IsSensitiveKey(key)) << key;
  }
  for (std::string_view key : {"model", "base_url", "env", "k_e_y", ""}) EXPECT_FALSE(IsSensitiveKey(key)) << key;
}

TEST(MaskTest, SecretsShowTheirFirstSixBytes) {
  // Six bytes are still hidden whole, and the seventh is what makes the first six appear. The
  // limit counts bytes, not characters.
  struct Case {
    std::string_view secret, shown;
  } cases[] = {
      {"", "***"},
      {"abc", "***"},
      {"abcdef", "***"},
      {"abcdefg", "abcdef***"},
      {"sk-1234567", "sk-123***"},
      // "密" and "码" take 3 bytes each: the limit falls between them.
      {"密码密码", "密码***"},
      // The limit cuts "码" after its first 2 bytes.
      {"a密码xyz", "a密\xEF\xBF\xBD***"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecret(c.secret), c.shown) << c.secret;
}

TEST(MaskTest, EntriesAreMaskedByTheirKey) {
  // The same setting as a number and as a text: the number is shown, while the text has five bytes
  // and so becomes "***".
  EXPECT_EQ(MaskEntry("max_tokens", 16384), 16384);
  EXPECT_EQ(MaskEntry("max_tokens", "16384"), "***");
  EXPECT_EQ(MaskEntry("api_key", "0123456789"), "012345***");
  EXPECT_EQ(MaskEntry("api_key", "abc"), "***");
  EXPECT_EQ(MaskEntry("api_key", true), "***");
  EXPECT_EQ(MaskEntry("api_key", nullptr), "***");
  // Containers under a sensitive key collapse to the suffix and do not keep their shape.
  EXPECT_EQ(MaskEntry("tokens", J(R"(["a","b"])")), "***");
  EXPECT_EQ(MaskEntry("api_key", J(R"({"a":1})")), "***");
  EXPECT_EQ(MaskEntry("model", "gpt"), "gpt");
  EXPECT_EQ(MaskEntry("enabled", false), false);
}

TEST(MaskTest, EnvironmentAssignmentsInListsAreMaskedByTheirName) {
  EXPECT_EQ(MaskEnvAssignment("API_KEY=abcdefgh"), "API_KEY=abcdef***");
  EXPECT_EQ(MaskEnvAssignment("API_KEY=abc"), "API_KEY=***");
  EXPECT_EQ(MaskEnvAssignment("API_KEY="), "API_KEY=");
  EXPECT_EQ(MaskEnvAssignment("HOME=/root/secret"), "HOME=/root/secret");
  EXPECT_EQ(MaskEnvAssignment("no assignment"), "no assignment");
  // Only the first "=" separates.
  EXPECT_EQ(MaskEnvAssignment("TOKEN=a=b=c=d=e"), "TOKEN=a=b=c=***");

  // Masking reaches strings and objects directly in the list. The number and the inner list come
  // back as they were.
  core::Json env =
      MaskEntry("env", J(R"(["API_KEY=abcdefgh","HOME=/x",7,["SECRET_TOKEN=abcdefgh"],{"token":"abcdefgh"}])"));
  EXPECT_EQ(env, J(R"(["API_KEY=abcdef***","HOME=/x",7,["SECRET_TOKEN=abcdefgh"],{"token":"abcdef***"}])"));
}

TEST(MaskTest, TreesAreMaskedWholeWithSortedKeysAndLeftUnchanged) {
  const core::Json tree = J(R"({"mcp_servers":[{"name":"fs","env":["API_KEY=abcdefgh"]}],
    "llm":{"providers":{"p":{"options":{"max_tokens":16384,"api_key":"0123456789"},"model":"m"}}}})");
  // A copy to prove that masking builds a new tree and leaves its input alone.
  const core::Json before = tree;
  core::Json masked = MaskTree(tree);
  EXPECT_EQ(tree, before);
  // Compares the marshalled text because the order of the keys shows only there.
  EXPECT_EQ(core::Marshal(masked),
            R"({"llm":{"providers":{"p":{"model":"m","options":{"api_key":"012345***","max_tokens":16384}}}},)"
            R"("mcp_servers":[{"env":["API_KEY=abcdef***"],"name":"fs"}]})");
}

TEST(MaskTest, MaskedValuesInAPatchAreFoundWithTheirPath) {
  // No path means that the patch may pass. List positions count from 0: the hit in the second
  // server's second item is "mcp_servers[1].env[1]", and the unmasked first server is passed over.
  struct Case {
    std::string_view patch;
    std::optional<std::string> path;
  } cases[] = {
      {R"({"log":{"level":"debug"}})", std::nullopt},
      {R"({"llm":{"providers":{"p":{"options":{"api_key":"sk-123***"}}}}})", "llm.providers.p.options.api_key"},
      {R"({"llm":{"providers":{"p":{"options":{"password":"***"}}}}})", "llm.providers.p.options.password"},
      // A real value, or a masked-looking text under a key that is not
      // sensitive, passes.
      {R"({"llm":{"providers":{"p":{"options":{"api_key":"sk-123456"},"model":"x***"}}}})", std::nullopt},
      {R"({"mcp_servers":[{"name":"a","env":["HOME=/x"]},{"name":"b","env":["HOME=/y","API_KEY=abcdef***"]}]})",
       "mcp_servers[1].env[1]"},
      {R"({"mcp_servers":[{"env":["HOME=abc***"]}]})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskedValuePath(J(c.patch)), c.path) << c.patch;
}

}  // namespace
}  // namespace talveron::server::settingsapi
