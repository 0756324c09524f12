#pragma once
// Rows written straight into a test library, for the tests of indexing results, transcripts,
// watched folders and forgetting.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/base/log.hpp"
#include "fennu/core/library.hpp"

namespace fennu::core::testing {

struct MemoryRow {
    std::string id;
    std::string source_type = "document";
    int64_t captured_at = 1000;
    bool stored_copy = true;
    std::optional<std::vector<uint8_t>> bookmark = std::nullopt;
    std::optional<int64_t> byte_size = std::nullopt;
};

void insert_memory(Library& library, const MemoryRow& row);
// Gives the passage's id.
int64_t insert_passage(Library& library, std::string_view memory_id, std::string_view kind,
                       int64_t ordinal, std::string_view text,
                       std::optional<int64_t> start_ms = std::nullopt);
// Seals `bytes` into a new asset file of the memory; gives the file's path.
std::filesystem::path insert_asset(Library& library, std::string_view memory_id,
                                   std::string_view role, std::string_view bytes);
// A kept chat turn citing the given memories, one source each.
void insert_turn(Library& library, std::string_view conversation_id, int64_t ordinal,
                 const std::vector<std::string>& cited);

void exec(Library& library, std::string_view sql);
int64_t query_int(Library& library, std::string_view sql);
std::optional<std::string> query_text(Library& library, std::string_view sql);

// Installs a memory sink for the life of the object.
class CapturedLog {
  public:
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    const base::log::MemorySink& sink() const { return *sink_; }

  private:
    std::shared_ptr<base::log::MemorySink> sink_;
    base::log::SinkScope scope_;
};

}  // namespace fennu::core::testing
