/*
 * Writes an answer's status line and fields into the caller's string in two passes over the same
 * fields. The first pass only looks for a reason to decline, and the second appends, so a false
 * return leaves the string as it was. A new check that can fail therefore belongs before the first
 * append.
 */
#include "internal/server/http/answer_head.h"

#include <boost/beast/http/status.hpp>

#include <charconv>
#include <string_view>

#include "internal/server/http/request_parser.h"

namespace talveron::server::http {

// Named apart: the package is built as one unit.
namespace answer_head_detail {

// Whether a is b, which is lower case, ignoring the case of a.
bool SameNameLower(std::string_view a, std::string_view b) {
  // Equal sizes keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Beast stores a value without its leading and trailing blanks and tabs.
std::string_view Trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace answer_head_detail

using namespace answer_head_detail;

bool AppendAnswerHead(std::string& out, const AnswerHead& head) {
  if (head.status < 100 || head.status > 999) return false;
  if (head.fields != nullptr) {
    for (const auto& [name, value] : head.fields->Fields()) {
      if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) return false;
      if (SameNameLower(name, "content-length") || SameNameLower(name, "transfer-encoding") ||
          SameNameLower(name, "connection")) {
        return false;
      }
    }
  }
  const auto status = static_cast<unsigned>(head.status);
  out.append("HTTP/");
  // The version holds both digits in one number: 11 gives "1.1" and 10 gives "1.0".
  out.push_back(static_cast<char>('0' + head.version / 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + head.version % 10));
  out.push_back(' ');
  // The range check at the top makes this exactly three digits: 204 gives '2', '0', '4'.
  out.push_back(static_cast<char>('0' + status / 100));
  out.push_back(static_cast<char>('0' + (status / 10) % 10));
  out.push_back(static_cast<char>('0' + status % 10));
  out.push_back(' ');
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  if (head.fields != nullptr) {
    for (const auto& [name, value] : head.fields->Fields()) {
      out.append(name);
      out.append(": ");
      out.append(Trimmed(value));
      out.append("\r\n");
    }
  }
  if (head.content_length) {
    // The largest 64-bit size_t has 20 digits, so 24 characters always suffice and ec needs no
    // check.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *head.content_length);
    out.append("Content-Length: ");
    out.append(digits, static_cast<size_t>(end - digits));
    out.append("\r\n");
  }
  // What Beast's keep_alive sets when the answer has no Connection field.
  if (head.version >= 11 && !head.keep_alive) out.append("Connection: close\r\n");
  // HTTP/1.0 closes by default, so there the kept connection is what must be stated; 1.1 kept
  // alive and 1.0 closing write no Connection field.
  if (head.version < 11 && head.keep_alive) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  return true;
}

}  // namespace talveron::server::http
