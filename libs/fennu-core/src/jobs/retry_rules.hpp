#pragma once
// Which failed indexing work is tried again: the codes of failures that may pass, as an SQL
// list, and the number of tries after which every failure is final.

#include <cstdint>
#include <string_view>

namespace fennu::core::retry_rules {

inline constexpr std::string_view kRetryableCodesSql =
    "('asset_missing', 'no_original', 'unreadable', 'timeout', 'failed', 'helper_crash', "
    "'recognition_crashed', 'recognition_failed', 'rejected', 'invalid_output')";
inline constexpr int64_t kMostRetries = 5;

}  // namespace fennu::core::retry_rules
