#pragma once
// The one error of the document writers: the draft parser's and the package writer's.

#include <cstdint>
#include <string>

namespace fennu::docs {

class DocError {
  public:
    enum class Kind : uint8_t {
        NoText,
        WriteFailed,
        // The package writer; the detail names the entry where there is one.
        DeflateStart,
        Deflate,
        TooManyEntries,
        EmptyEntryName,
        EntryNameTooLong,
        DuplicateEntryName,
        EntryTooLarge,
        ArchiveTooLargeAt,
        ArchiveTooLarge,
    };

    DocError(Kind kind, std::string detail = {})  // NOLINT: errors convert freely
        : kind_(kind), detail_(std::move(detail)) {}
    static DocError no_text() { return DocError(Kind::NoText); }
    static DocError write_failed(std::string detail) {
        return DocError(Kind::WriteFailed, std::move(detail));
    }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    // The kind's fixed text, followed by the detail for the kinds that carry one.
    std::string message() const;
    bool operator==(const DocError&) const = default;

  private:
    Kind kind_;
    std::string detail_;
};

}  // namespace fennu::docs
