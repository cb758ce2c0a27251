/*
 * Compares, hashes and measures JSON values by their meaning instead of their stored type, so that
 * 1 and 1.0 count as the same number. Divisibility goes through ToDecimal, which turns a number
 * into an integer mantissa and a power of ten and so avoids binary rounding. JsonEqual relies on
 * CompareNumbers for numbers, and JsonHash must agree with it, because FindDuplicate compares only
 * items whose hashes match once an array is large. A change to what counts as equal therefore has
 * to be made in both.
 */
#include "pkg/jsonschema/json_values.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/core/json.h"

namespace talveron::jsonschema::detail {

namespace {

using Uint128 = unsigned __int128;

// A non-negative decimal mantissa * 10^exponent.
struct Decimal {
  Uint128 mantissa = 0;
  int exponent = 0;
};

// Drops the sign, which has no bearing on divisibility. Returns nullopt for infinities and NaN;
// integers always convert, with exponent 0.
std::optional<Decimal> ToDecimal(const core::Json& value) {
  Decimal d;
  // Must come before the next test, because is_number_integer is also true for unsigned values and
  // int64_t cannot hold the upper half of their range.
  if (value.is_number_unsigned()) {
    d.mantissa = value.get<uint64_t>();
    return d;
  }
  if (value.is_number_integer()) {
    int64_t v = value.get<int64_t>();
    // Negating INT64_MIN directly would overflow. Adding one first gives 2^63 - 1 after negation,
    // and the missing one is added back in 128 bits.
    d.mantissa = v < 0 ? static_cast<Uint128>(-(v + 1)) + 1 : static_cast<Uint128>(v);
    return d;
  }
  double v = std::fabs(value.get<double>());
  if (!std::isfinite(v)) return std::nullopt;
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double, so
  // 0.1 yields a mantissa of 1 and no binary tail.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return std::nullopt;
  // "d.ddde±xx"
  std::string_view text(buf, static_cast<size_t>(end - buf));
  auto e = text.find('e');
  int exponent = 0;
  // from_chars accepts a minus sign but no plus sign, so a "+" is skipped.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  int fraction_digits = 0;
  bool after_point = false;
  for (char c : text.substr(0, e)) {
    if (c == '.') {
      after_point = true;
      continue;
    }
    d.mantissa = d.mantissa * 10 + static_cast<Uint128>(c - '0');
    if (after_point) ++fraction_digits;
  }
  // Each digit after the point was taken into the mantissa, which the exponent makes up for: 12.5
  // prints as "1.25e+01" and becomes 125 with exponent 1 - 2 = -1.
  d.exponent = exponent - fraction_digits;
  return d;
}

// Computes base^exp modulo mod by repeated squaring, since the power itself may be far too large
// for 128 bits. mod must be nonzero and below 2^64. For 10^5 modulo 7 the base runs 3, 2, 4 and
// the result goes 1, 3, 5.
Uint128 PowMod(Uint128 base, int exp, Uint128 mod) {
  Uint128 result = 1 % mod;
  base %= mod;
  while (exp > 0) {
    if (exp & 1) result = result * base % mod;  // operands < 2^64: no overflow
    base = base * base % mod;
    exp >>= 1;
  }
  return result;
}

long double AsLongDouble(const core::Json& v) {
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<int64_t>());
  return static_cast<long double>(v.get<double>());
}

}  // namespace

int CompareNumbers(const core::Json& a, const core::Json& b) {
  // An unsigned value may exceed INT64_MAX, so only two signed values are compared as int64_t.
  if (a.is_number_integer() && b.is_number_integer() && !a.is_number_unsigned() && !b.is_number_unsigned()) {
    auto x = a.get<int64_t>(), y = b.get<int64_t>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // long double holds every int64, uint64 and double exactly.
  long double x = AsLongDouble(a), y = AsLongDouble(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool IsIntegral(const core::Json& value) {
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  double v = value.get<double>();
  // The finite test is needed because truncating infinity gives infinity again.
  return std::isfinite(v) && std::trunc(v) == v;
}

bool IsMultipleOf(const core::Json& value, const core::Json& divisor) {
  // Two integers both have exponent 0, so the mantissas alone decide and neither optional can be
  // empty.
  if (value.is_number_integer() && divisor.is_number_integer()) {
    auto x = ToDecimal(value), d = ToDecimal(divisor);
    return d->mantissa != 0 && x->mantissa % d->mantissa == 0;
  }
  auto x = ToDecimal(value);
  auto d = ToDecimal(divisor);
  if (!x || !d || d->mantissa == 0) return false;
  // Zero is a multiple of everything, but the loop below would reject it: for 0.0 and 100.0 it
  // would find 1 > 0 and return false.
  if (x->mantissa == 0) return true;
  // Both mantissas stay below 2^64 (at most 20 decimal digits), so products
  // of two residues fit in 128 bits.
  if (x->exponent >= d->exponent) {
    // x_m * 10^(x_e - d_e) divisible by d_m.
    Uint128 residue = x->mantissa % d->mantissa * PowMod(10, x->exponent - d->exponent, d->mantissa) % d->mantissa;
    // For 1.1 and 0.05 the mantissas are 11 and 5, the exponents -1 and -2: 11 % 5 = 1, times 10 %
    // 5 = 0, leaves 0, so it is a multiple.
    return residue == 0;
  }
  // x_m divisible by d_m * 10^(d_e - x_e).
  Uint128 divisor_value = d->mantissa;
  // For 0.75 and 0.5 the divisor grows from 5 to 50, and 75 % 50 = 25 means no. Stopping once it
  // exceeds the nonzero mantissa is correct, as a larger number cannot divide it, and keeps the
  // product within 128 bits.
  for (int i = 0; i < d->exponent - x->exponent; ++i) {
    if (divisor_value > x->mantissa) return false;
    divisor_value *= 10;
  }
  return x->mantissa % divisor_value == 0;
}

bool JsonEqual(const core::Json& a, const core::Json& b) {
  // An explicit stack instead of recursion: instances may nest deeply.
  std::vector<std::pair<const core::Json*, const core::Json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    // Numbers come before the type check, which would tell 1 from 1.0.
    if (x->is_number() && y->is_number()) {
      if (CompareNumbers(*x, *y) != 0) return false;
      continue;
    }
    if (x->type() != y->type()) return false;
    if (x->is_array()) {
      if (x->size() != y->size()) return false;
      for (size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (x->is_object()) {
      // With equal sizes, finding every key of x in y proves that the key sets are the same.
      if (x->size() != y->size()) return false;
      for (const auto& [key, value] : x->items()) {
        auto it = y->find(key);
        if (it == y->end()) return false;
        pending.emplace_back(&value, &*it);
      }
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

namespace {

// Below this depth values hash as their type alone: equal values still hash
// alike, and deeply nested instances cannot exhaust the stack.
constexpr int kMaxHashDepth = 32;

size_t HashAt(const core::Json& value, int depth) {
  constexpr size_t kMix = 0x9e3779b97f4a7c15ull;
  // All numbers share one constant here, since their stored types may differ while their values
  // are equal.
  if (depth > kMaxHashDepth) return value.is_number() ? 0x4e : static_cast<size_t>(value.type());
  switch (value.type()) {
    case core::Json::value_t::number_integer:
    case core::Json::value_t::number_unsigned:
    case core::Json::value_t::number_float:
      // Equal numbers have equal long double values (0 and -0 hash alike).
      return std::hash<long double>()(AsLongDouble(value));
    case core::Json::value_t::string:
      return std::hash<std::string>()(value.get_ref<const std::string&>());
    case core::Json::value_t::boolean:
      return value.get<bool>() ? 0x51 : 0x50;
    case core::Json::value_t::array: {
      size_t h = 0xa1;
      // Multiplying after each item makes the hash depend on item order, as array equality does.
      for (const auto& item : value) h = (h ^ HashAt(item, depth + 1)) * kMix;
      return h;
    }
    case core::Json::value_t::object: {
      // Key order does not matter: combine the members by sum.
      size_t h = 0x0b;
      for (const auto& [key, member] : value.items())
        h += (std::hash<std::string>()(key) ^ HashAt(member, depth + 1)) * kMix;
      return h;
    }
    default:
      return 0;
  }
}

}  // namespace

size_t JsonHash(const core::Json& value) { return HashAt(value, 0); }

// Both paths return the earlier index first and stop at the smallest index that repeats an item:
// [1, 2, 1.0] gives (0, 2).
std::optional<std::pair<size_t, size_t>> FindDuplicate(const core::Json& array) {
  const size_t size = array.size();
  constexpr size_t kPairwiseLimit = 16;
  // Up to 16 items need at most 120 comparisons, so no hashes or buckets are built.
  if (size <= kPairwiseLimit) {
    for (size_t i = 1; i < size; ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (JsonEqual(array[i], array[j])) return std::make_pair(j, i);
      }
    }
    return std::nullopt;
  }
  std::unordered_map<size_t, std::vector<size_t>> buckets;
  buckets.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    auto& bucket = buckets[JsonHash(array[i])];
    // Sharing a hash proves nothing, so JsonEqual decides. Indexes were added in ascending order,
    // so the first match is the earliest.
    for (size_t j : bucket) {
      if (JsonEqual(array[i], array[j])) return std::make_pair(j, i);
    }
    bucket.push_back(i);
  }
  return std::nullopt;
}

size_t CodePointCount(std::string_view text) {
  size_t count = 0;
  for (char c : text) {
    // Continuation bytes have the form 10xxxxxx and are skipped: "é" is c3 a9, and only c3 counts.
    // The text is not checked for valid UTF-8.
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++count;
  }
  return count;
}

// The views point at string literals, so they stay valid after value is gone.
std::string_view TypeName(const core::Json& value) {
  switch (value.type()) {
    case core::Json::value_t::null:
      return "null";
    case core::Json::value_t::boolean:
      return "boolean";
    case core::Json::value_t::object:
      return "object";
    case core::Json::value_t::array:
      return "array";
    case core::Json::value_t::string:
      return "string";
    case core::Json::value_t::number_integer:
    case core::Json::value_t::number_unsigned:
      return "integer";
    case core::Json::value_t::number_float:
      return IsIntegral(value) ? "integer" : "number";
    default:
      return "binary";
  }
}

}  // namespace talveron::jsonschema::detail
