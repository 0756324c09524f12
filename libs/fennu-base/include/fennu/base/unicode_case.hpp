#pragma once

#include <string>
#include <string_view>

namespace fennu::base {

// Full Unicode lower-casing, independent of the user's locale.
std::string lower_case(std::string_view text);

// The text as case-insensitive file systems compare names, or more strictly: upper-cased, then
// case-folded, so that letters either way takes as one meet (long s and s, final and medial sigma,
// dotless i and i).
std::string file_name_fold(std::string_view text);

}  // namespace fennu::base
