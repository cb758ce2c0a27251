/*
 * Hides secrets in configuration shown to clients, and finds masked texts in a patch sent back.
 * MaskTree and MaskEntry call each other down the tree, and MaskEntry decides by key name first
 * and by value type second. MaskedValuePath walks a patch by the same rules, so a change to where
 * masking happens must be made in both walks. Otherwise a masked text could be taken for a real
 * value.
 */
#include "internal/server/settingsapi/mask.h"

#include <algorithm>
#include <vector>

#include "pkg/core/casefold.h"
#include "pkg/core/escape.h"
#include "pkg/core/json.h"

namespace talveron::server::settingsapi {

namespace {

constexpr size_t kShownBytes = 6;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The key with every code point that folds to an ASCII letter written as
// that letter, so that "API_KEY" and "Api_Key" read alike; other bytes stay.
std::string FoldedKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    size_t len = 1;
    int32_t cp = core::DecodeUtf8(key, i, len);
    // The Kelvin sign U+212A, for example, folds to "k": its three bytes become one letter, and a
    // key spelled with it still matches. Undecodable bytes give cp < 0 and are copied below.
    char32_t folded = cp < 0 ? 0 : core::SimpleFold(static_cast<char32_t>(cp));
    if (cp >= 0 && folded < 0x80) {
      out.push_back(static_cast<char>(folded));
    } else {
      out.append(key.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

bool IsSensitiveKey(std::string_view key) {
  const std::string folded = FoldedKey(key);
  // A match anywhere counts, so "max_tokens" and "keyring" are sensitive too. MaskEntry lets
  // numbers through, which keeps a setting such as max_tokens readable.
  return folded.find("key") != std::string::npos || folded.find("password") != std::string::npos ||
         folded.find("token") != std::string::npos;
}

std::string MaskSecret(std::string_view secret) {
  // Short secrets show nothing at all, since six bytes of them would be the whole text.
  if (secret.size() <= kShownBytes) return std::string(kMaskSuffix);
  std::string out;
  size_t i = 0;
  while (i < kShownBytes) {
    size_t len = 1;
    int32_t cp = core::DecodeUtf8(secret, i, len);
    // In "a密码xyz" the first two characters end at byte 4 and the third would end at 7, past 6, so
    // U+FFFD stands in for it.
    if (cp >= 0 && i + len > kShownBytes) {
      // A character the limit cuts in two.
      out.append(kReplacement);
      break;
    }
    out.append(secret.substr(i, len));
    i += len;
  }
  out.append(kMaskSuffix);
  return out;
}

std::string MaskEnvAssignment(std::string_view text) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return std::string(text);
  const std::string_view name = text.substr(0, eq);
  const std::string_view value = text.substr(eq + 1);
  // An empty value stays empty, which shows that nothing is set.
  if (value.empty() || !IsSensitiveKey(name)) return std::string(text);
  return std::string(name) + "=" + MaskSecret(value);
}

core::Json MaskEntry(std::string_view key, const core::Json& value) {
  // Comes before the type checks, so an object or list under a sensitive key is hidden whole and
  // not walked.
  if (IsSensitiveKey(key)) {
    if (value.is_number()) return value;
    if (value.is_string()) return MaskSecret(value.get_ref<const std::string&>());
    return std::string(kMaskSuffix);
  }
  if (value.is_object()) return MaskTree(value);
  if (value.is_array()) {
    core::Json out = core::Json::array();
    for (const auto& item : value) {
      if (item.is_object()) {
        out.push_back(MaskTree(item));
      } else if (item.is_string()) {
        out.push_back(MaskEnvAssignment(item.get_ref<const std::string&>()));
      } else {
        out.push_back(item);
      }
    }
    return out;
  }
  return value;
}

core::Json MaskTree(const core::Json& tree) {
  core::Json out = core::Json::object();
  if (!tree.is_object()) return out;
  std::vector<std::string_view> keys;
  keys.reserve(tree.size());
  // The views point into the keys of tree, which must not change while they are in use.
  for (auto it = tree.begin(); it != tree.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  for (std::string_view key : keys) {
    const std::string k(key);
    out[k] = MaskEntry(key, tree.at(k));
  }
  return out;
}

namespace {

// Declared ahead because MaskedInEntry and MaskedInObject call each other.
std::optional<std::string> MaskedInObject(const core::Json& object, const std::string& prefix);

bool LooksMasked(const core::Json& value) {
  return value.is_string() && value.get_ref<const std::string&>().ends_with(kMaskSuffix);
}

// An "NAME=value" item whose value is shown masked.
bool LooksMaskedAssignment(const core::Json& item) {
  // Also makes sure that item is a string, which get_ref below requires.
  if (!LooksMasked(item)) return false;
  const std::string& text = item.get_ref<const std::string&>();
  const size_t eq = text.find('=');
  return eq != std::string::npos && IsSensitiveKey(std::string_view(text).substr(0, eq));
}

std::optional<std::string> MaskedInEntry(std::string_view key, const core::Json& value, const std::string& path) {
  // Nothing is searched below a sensitive key: MaskEntry shows an object or list there as the
  // plain text "***".
  if (IsSensitiveKey(key)) {
    if (LooksMasked(value)) return path;
    return std::nullopt;
  }
  if (value.is_object()) return MaskedInObject(value, path + ".");
  if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      const core::Json& item = value[i];
      const std::string item_path = path + "[" + std::to_string(i) + "]";
      if (item.is_object()) {
        if (auto found = MaskedInObject(item, item_path + "."); found) return found;
      } else if (LooksMaskedAssignment(item)) {
        return item_path;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> MaskedInObject(const core::Json& object, const std::string& prefix) {
  std::vector<std::string_view> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  for (std::string_view key : keys) {
    const std::string k(key);
    // The prefix already ends in its dot: "llm." and "providers" give "llm.providers". The first
    // path found ends the whole search.
    if (auto found = MaskedInEntry(key, object.at(k), prefix + k); found) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> MaskedValuePath(const core::Json& patch) {
  if (!patch.is_object()) return std::nullopt;
  return MaskedInObject(patch, "");
}

}  // namespace talveron::server::settingsapi
