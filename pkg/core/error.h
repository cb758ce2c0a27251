// Error values shared by every package.
//
// An Error carries a rendered message, an optional chain of wrapped causes and
// an identity. Sentinel errors are created once (as namespace-level constants)
// and recognised anywhere in a wrap chain with Is(). Wrapping renders
// "<message>: <cause text>" and keeps the cause for identity checks.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talveron::core {

class Error {
 public:
  // An error with its own identity. Copies share the identity.
  static Error New(std::string message);

  // "<message>: <cause>" keeping cause for Is().
  static Error Wrap(std::string message, const Error& cause);
  // The full text is given by the caller (for formats where the cause is not
  // at the end, such as "%w: detail"); cause is kept for Is().
  static Error WrapText(std::string text, const Error& cause);
  static Error WrapText(std::string text, std::vector<Error> causes);
  // Several errors rendered one per line; Is() looks through all of them.
  static Error Join(std::vector<Error> errors);

  // Attaches a typed payload, found again with As<T>() through the chain.
  template <typename T>
  Error WithData(T value) const {
    return WithAny(std::any(std::move(value)));
  }

  const std::string& Message() const;
  // Same as Message(); reads well in formatting code.
  const std::string& what() const { return Message(); }
  const std::vector<Error>& Causes() const;

  // True when this error or any error it wraps has the identity of target.
  bool Is(const Error& target) const;
  // The first payload of type T in the chain (depth first), or nullptr.
  template <typename T>
  const T* As() const {
    const std::any* found = FindAny([](const std::any& a) { return std::any_cast<T>(&a) != nullptr; });
    return found ? std::any_cast<T>(found) : nullptr;
  }

  // Same identity (not the same text).
  bool SameIdentity(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  Error WithAny(std::any value) const;
  const std::any* FindAny(bool (*pred)(const std::any&)) const;

  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// A value or an error. It is std::expected<T, Error> in every way but one:
// it is [[nodiscard]], so a dropped error does not compile silently. Ignore
// one only on purpose, with (void) and a comment saying why.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;

  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Success or an error.
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}
inline Status Ok() { return {}; }

}  // namespace talveron::core
