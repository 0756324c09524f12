#pragma once
// A memory found by its words: its best-ranked passage.

#include <cstdint>
#include <optional>
#include <string>

namespace fennu::core {

struct KeywordHit {
    std::string memory_id;
    int64_t chunk_id = 0;
    std::string snippet;  // matches between U+E000 and U+E001, "…" where cut
    bool is_ocr = false;
    std::optional<int64_t> transcript_moment_ms;
    std::optional<int64_t> sound_start_ms;
    std::optional<int64_t> ocr_start_ms;  // set for text read in a video frame
    int pass = 0;                         // 0: every word matched; 1: any word

    bool operator==(const KeywordHit&) const = default;
};

}  // namespace fennu::core
