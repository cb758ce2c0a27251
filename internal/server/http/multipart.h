// Reading "multipart/form-data" request bodies (HTML form uploads) that
// were read whole: the parts are views into the body, nothing is copied.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/http/headers.h"
#include "pkg/core/error.h"

namespace talveron::server::http {

// One part of a form.
struct FormPart {
  std::string name;  // the field name of its Content-Disposition "form-data"
  // The file name the client gave, as given (folders included); only file
  // parts have one. A part whose file name is empty is a plain value.
  std::optional<std::string> filename;
  Headers headers;
  std::string_view content;  // a view into the body
};

// The most parts one form may have.
inline constexpr size_t kMaxFormParts = 1000;

// The parts of body, in order, for a Content-Type "multipart/form-data"
// with its "boundary" parameter. Fails on another content type, a missing
// or malformed boundary, a body that does not end with the closing
// delimiter, a malformed part header, or more than kMaxFormParts parts.
// Lines may end in CRLF or, as some clients send them, in LF alone; text
// before the first delimiter and after the closing one is ignored.
core::Result<std::vector<FormPart>> ParseMultipartForm(std::string_view content_type, std::string_view body);

// The first file part named name, or null.
const FormPart* FindFormFile(const std::vector<FormPart>& parts, std::string_view name);

// A header value made of a lower-case token and ";"-separated parameters
// ("form-data; name=\"file\"; filename=\"a.png\"", "multipart/form-data;
// boundary=x"). Parameter names are lower case; values are unquoted. A
// "name*" parameter in the extended notation (UTF-8''%e4%b8%ad) is decoded
// and stands for "name".
struct HeaderValue {
  std::string token;
  std::vector<std::pair<std::string, std::string>> params;

  // The value of the parameter, or nothing.
  std::optional<std::string> Param(std::string_view name) const;
};
core::Result<HeaderValue> ParseHeaderValue(std::string_view value);

}  // namespace talveron::server::http
