#pragma once
// The JSON records every search-side command answers with, written in one place so that their
// key order and number forms never differ between commands.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "fennu/core/fusion.hpp"
#include "fennu/core/passages.hpp"
#include "fennu/core/query.hpp"

namespace fennu::desktop::search {

using Json = nlohmann::ordered_json;

// The shortest decimal that reads back as the same 32-bit float; null when not finite.
Json float_number(float value);

Json summary_json(const core::MemorySummary& summary);
Json summaries_json(const std::vector<core::MemorySummary>& summaries);

struct Hit {
    core::MemorySummary summary;
    float score = 0.0f;
    std::vector<core::HitReason> reasons;
    std::optional<std::string> snippet;
    std::optional<int64_t> moment_ms;
};

struct Results {
    std::vector<Hit> hits;
    bool semantic = false;
    bool meaning_pending = false;
    bool refining = false;
    bool pattern = false;
    std::optional<core::SearchNotice> notice;
};

Json hit_json(const Hit& hit);
Json notice_json(const core::SearchNotice& notice);
Json results_json(const Results& results);
Json failed_json(std::string_view code);

}  // namespace fennu::desktop::search
