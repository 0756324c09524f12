#pragma once
// Where inside a transcript passage the searched words are said: the passage's marks (pairs of
// little-endian u32: character offset in the text, milliseconds in the recording) and the
// shortest stretch of the passage that holds every searched term.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace fennu::core {

// A hit of one searched term: its character position in the passage and the term's number.
using TermHit = std::pair<int64_t, int64_t>;

// The start position of the shortest stretch holding at least one hit of every distinct term;
// the earliest of equally short stretches. Nothing for no hits.
std::optional<int64_t> tightest_hit_span(std::span<const TermHit> hits);

// The moment of a hit at `position`: the milliseconds of the last mark at or before it, or
// `start_ms` when the marks are absent or malformed (empty, not a multiple of 8 bytes) or the
// position comes before the first mark.
std::optional<int64_t> moment_from_marks(std::optional<int64_t> start_ms,
                                         std::optional<std::span<const uint8_t>> marks,
                                         int64_t position);

}  // namespace fennu::core
