// The summary an agent is still writing: the value of the top-level
// "summary" key of a JSON object whose text may not be complete yet.
#pragma once

#include <string>
#include <string_view>

namespace talveron::agent::tasks {

// The "summary" string of the (possibly unfinished) JSON object text;
// empty when the text does not start with an object, the key has not
// arrived, a value before it is still incomplete, or the string so far does
// not decode. An open string is read up to its last decodable point (an
// escape sequence cut at the end is left out).
std::string PartialPurposeSummary(std::string_view text);

}  // namespace talveron::agent::tasks
