/*
 * Flattens text into one path component by two replacements and a dot check.
 */
#include "internal/pilot/safepath/segment.h"

#include <algorithm>

namespace talveron::pilot::safepath {

std::string SafePilotSegment(std::string_view value) {
  std::string out(value);
  std::replace(out.begin(), out.end(), '/', '_');
  std::replace(out.begin(), out.end(), '\\', '_');
  // The fill keeps the length, so "." and ".." stay distinct.
  if (out == "." || out == "..") std::fill(out.begin(), out.end(), '_');
  return out;
}

}  // namespace talveron::pilot::safepath
