// The draft 2020-12 files of the official JSON-Schema-Test-Suite (a copy
// lives in testdata/json-schema-test-suite): every required file and the
// optional ones except those about "format", each case a test of its own.
// Remote documents come from the suite's remotes folder, never the network.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/core/json.h"
#include "pkg/jsonschema/compiler.h"

namespace talveron::jsonschema {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The macro has to expand to a string holding the testdata folder. Both the test files and the
// remote documents are found below this path.
const fs::path kSuiteRoot = fs::path(TALVERON_JSONSCHEMA_TESTDATA) / "json-schema-test-suite";
// The closing slash belongs to the prefix: what LoadRemote cuts off after it must be a relative
// path, because joining an absolute path with "/" would drop kSuiteRoot on POSIX systems.
constexpr std::string_view kRemoteBase = "http://localhost:1234/";

// Cases this validator fails on purpose, by test name, with the reason.
// None may be in the files of the keywords tool schemas use (checked by
// KnownFailuresSpareCoreKeywords below).
const std::map<std::string, std::string>& KnownFailures() {
  // Keys are SuiteCase::name values and the text is shown when the case is skipped. With the map
  // empty, every case has to pass.
  static const std::map<std::string, std::string> kKnown = {};
  return kKnown;
}

struct SuiteCase {
  std::string name;
  std::string file;
  std::string group;
  std::string description;
  Json schema;
  Json data;
  bool valid = false;
};

void PrintTo(const SuiteCase& c, std::ostream* os) { *os << c.file << " / " << c.group << " / " << c.description; }

// Makes text fit for a gtest parameter name, which may hold only ASCII letters, digits and
// underscores. A run of other characters becomes one underscore, and none is left at either end:
// "a  b-c!" gives "a_b_c".
std::string Sanitize(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (word) {
      out += c;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// A parse failure is not reported: the caller gets a default-constructed Json.
Json ReadJsonFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto parsed = core::Parse(buffer.str());
  if (!parsed) return Json();
  return *parsed;
}

// Flattens files, groups and tests into one list. Every .json file below the folder is taken with
// no filter by name, so the copy in testdata decides what runs.
std::vector<SuiteCase> LoadCases() {
  std::vector<SuiteCase> cases;
  fs::path tests = kSuiteRoot / "tests" / "draft2020-12";
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(tests)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting keeps the order of the cases the same on every
  // machine.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::string file = fs::relative(path, tests).replace_extension().generic_string();
    Json groups = ReadJsonFile(path);
    for (size_t g = 0; g < groups.size(); ++g) {
      const Json& group = groups[g];
      for (size_t t = 0; t < group["tests"].size(); ++t) {
        const Json& test = group["tests"][t];
        SuiteCase c;
        c.file = file;
        c.group = group["description"].get<std::string>();
        c.description = test["description"].get<std::string>();
        // The two indexes tell apart cases of one file that share a description, as in "type_0_2_"
        // followed by the text. Only the description is cut to 60 characters, so the indexes
        // survive.
        c.name = Sanitize(file) + "_" + std::to_string(g) + "_" + std::to_string(t) + "_" +
                 Sanitize(c.description).substr(0, 60);
        c.schema = group["schema"];
        c.data = test["data"];
        c.valid = test["valid"].get<bool>();
        cases.push_back(std::move(c));
      }
    }
  }
  return cases;
}

core::Result<Json> LoadRemote(const std::string& uri) {
  if (!uri.starts_with(kRemoteBase)) return core::Fail("不提供 " + uri);
  fs::path path = kSuiteRoot / "remotes" / uri.substr(kRemoteBase.size());
  if (!fs::is_regular_file(path)) return core::Fail("没有远程文档 " + uri);
  return ReadJsonFile(path);
}

class SuiteTest : public testing::TestWithParam<SuiteCase> {};

TEST_P(SuiteTest, Case) {
  const SuiteCase& c = GetParam();
  SCOPED_TRACE(c.file + " / " + c.group + " / " + c.description);
  auto known = KnownFailures().find(c.name);

  Compiler compiler;
  compiler.SetLoader(LoadRemote);
  ASSERT_TRUE(compiler.AddResource("suite.json", c.schema));
  auto schema = compiler.Compile("suite.json");
  // Stays false when the schema does not compile, so a compile error counts as a mismatch even for
  // a case whose instance is expected to be invalid.
  bool outcome_matches = false;
  std::string detail;
  if (!schema) {
    detail = "compile failed: " + schema.error().Message();
  } else {
    ValidationReport report = schema->Evaluate(c.data);
    // The reporting evaluation must find the failure by itself (a report
    // whose only error has no keyword is the fallback for a disagreement).
    bool reported = report.valid() || !report.errors.front().keyword.empty();
    // Evaluate and IsValid are checked separately against the suite's verdict, so a case fails if
    // just one of them is wrong.
    outcome_matches = report.valid() == c.valid && schema->IsValid(c.data) == c.valid && reported;
    detail = report.valid() ? "valid" : "invalid: " + report.Text();
  }
  // A listed case must still fail. Once it passes, the assertion ends the test with an error,
  // which keeps the list from going stale.
  if (known != KnownFailures().end()) {
    ASSERT_FALSE(outcome_matches) << "listed as a known failure but passes now; remove it: " << c.name;
    GTEST_SKIP() << "known failure: " << known->second;
  }
  EXPECT_TRUE(outcome_matches) << "schema " << core::Marshal(c.schema) << "\ninstance " << core::Marshal(c.data)
                               << "\nexpected " << (c.valid ? "valid" : "invalid") << ", got " << detail;
}

INSTANTIATE_TEST_SUITE_P(Draft2020_12, SuiteTest, testing::ValuesIn(LoadCases()),
                         [](const testing::TestParamInfo<SuiteCase>& info) { return info.param.name; });

// A missing or partial copy would otherwise leave few cases and a green run; the bound is a floor,
// not the exact count.
TEST(SuiteSetup, FindsTheSuite) {
  auto cases = LoadCases();
  EXPECT_GT(cases.size(), 1000u);
}

TEST(SuiteSetup, KnownFailuresSpareCoreKeywords) {
  static constexpr std::string_view kCoreFiles[] = {"type", "properties", "required", "items", "additionalProperties",
                                                    "enum", "const",      "ref",      "defs"};
  for (const auto& [name, reason] : KnownFailures()) {
    // The added "_" matches the end of the file part of a case name: "ref_" catches cases of "ref"
    // but not those of "refRemote".
    for (auto file : kCoreFiles) {
      EXPECT_FALSE(name.starts_with(std::string(file) + "_")) << name << " may not fail: " << reason;
    }
  }
}

}  // namespace
}  // namespace talveron::jsonschema
