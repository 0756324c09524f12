#pragma once
// The library opens originals through bookmarks; the platform's file access serves them. The
// library and the platform layer do not know each other: this adapter joins them.

#include <memory>

#include "fennu/base/bookmark_opener.hpp"
#include "fennu/platform/file_access.hpp"

namespace fennu::desktop::app {

class FileAccessBookmarkOpener final : public base::BookmarkOpener {
  public:
    explicit FileAccessBookmarkOpener(std::shared_ptr<platform::FileAccess> files)
        : files_(std::move(files)) {}
    // A bookmark that no longer resolves reads as not found; any other refusal as no access.
    std::expected<int, base::IoError> open(std::span<const uint8_t> bookmark) override;

  private:
    std::shared_ptr<platform::FileAccess> files_;
};

}  // namespace fennu::desktop::app
