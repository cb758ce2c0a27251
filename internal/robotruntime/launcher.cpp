/*
 * Turns stop evidence into JSON and back, and its details into the one-line text that messages
 * show. ToJson and FromJson share one field table, so both directions agree on names and on what
 * is omitted. DetailsText settles the cases without an object, then lets AppendValue descend
 * through the value, appending to a single string; floating-point numbers go through NumberText.
 */
#include "internal/robotruntime/launcher.h"

#include <charconv>
#include <cmath>
#include <map>
#include <system_error>

#include "pkg/core/fields.h"

namespace talveron::robotruntime {

namespace {

constexpr auto kStopEvidenceFields =
    core::Fields<StopEvidence>("StopEvidence", core::Field("confirmed", &StopEvidence::confirmed),
                               core::Field("details", &StopEvidence::details).Object().OmitEmpty());

// Shortest text that reads back as the same number: plain decimals for
// exponents from -4 to 5, else d.ddde±XX.
std::string NumberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  const auto e = text.find('e');
  // The exponent is read back from the scientific form: 1234567 gives "1.234567e+06", so 6, and is
  // returned as it is; 100 gives "1e+02", so 2, and is printed again as "100".
  const int exponent = std::stoi(text.substr(e + 1));
  if (exponent < -4 || exponent >= 6) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

void AppendValue(const core::Json& v, std::string& out) {
  if (v.is_null()) {
    out += "<nil>";
  } else if (v.is_string()) {
    out += v.get_ref<const std::string&>();
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else if (v.is_number_unsigned()) {
    // Tested before the signed case so that values above the int64 range keep their digits.
    out += std::to_string(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    out += std::to_string(v.get<int64_t>());
  } else if (v.is_number_float()) {
    out += NumberText(v.get<double>());
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ' ';
      first = false;
      AppendValue(item, out);
    }
    out += ']';
  } else if (v.is_object()) {
    // Sorting by key makes the text independent of the object's own order. The map holds pointers
    // into v, so nested values are not copied.
    std::map<std::string, const core::Json*> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted.emplace(it.key(), &it.value());
    out += "map[";
    bool first = true;
    for (const auto& [key, value] : sorted) {
      if (!first) out += ' ';
      first = false;
      out += key;
      out += ':';
      AppendValue(*value, out);
    }
    out += ']';
  } else {
    out += v.dump();
  }
}

}  // namespace

core::Json ToJson(const StopEvidence& evidence) { return kStopEvidenceFields.ToJson(evidence); }
core::Status FromJson(const core::Json& value, StopEvidence& out) { return kStopEvidenceFields.FromJson(value, out); }

std::string DetailsText(const core::Json& details) {
  // Covers the null of a default StopEvidence as well as lists and plain values.
  if (!details.is_object()) return "map[]";
  std::string out;
  AppendValue(details, out);
  return out;
}

}  // namespace talveron::robotruntime
