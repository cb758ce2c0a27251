// HTTP header fields of one request or answer: names compared without
// regard to case, several values per name kept in the order they came.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talveron::server::http {

class Headers {
 public:
  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string_view value);
  // Appends one more value of name.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  // All fields in order, names as first given.
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace talveron::server::http
