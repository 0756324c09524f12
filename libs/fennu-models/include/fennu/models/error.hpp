#pragma once
// The one error of the model library: the approved list, installed files and downloads.

#include <cstdint>
#include <string>

namespace fennu::models {

class ModelError {
  public:
    enum class Kind {
        // Downloads.
        Cancelled,
        Network,
        ServerStatus,
        Mismatch,
        Write,
        DiskFull,
        // Installed files.
        Unreadable,
        WrongSize,
        ChecksumMismatch,
        // The approved list.
        InvalidManifest,
    };

    static ModelError cancelled() { return ModelError(Kind::Cancelled); }
    // The transport's or our own text.
    static ModelError network(std::string text) {
        return ModelError(Kind::Network, std::move(text));
    }
    // A network failure in which the host was never reached: its name did not resolve or no
    // connection could be made.
    static ModelError unreachable(std::string text) {
        return ModelError(Kind::Network, std::move(text), 1);
    }
    static ModelError server_status(uint16_t code) {
        return ModelError(Kind::ServerStatus, {}, code);
    }
    static ModelError mismatch() { return ModelError(Kind::Mismatch); }
    // The operating system's text.
    static ModelError write(std::string os_error) {
        return ModelError(Kind::Write, std::move(os_error));
    }
    // No room on the disk, or none left beyond what the library keeps for itself.
    static ModelError disk_full() { return ModelError(Kind::DiskFull); }
    static ModelError unreadable(std::string os_error) {
        return ModelError(Kind::Unreadable, std::move(os_error));
    }
    static ModelError wrong_size(uint64_t actual, uint64_t expected) {
        return ModelError(Kind::WrongSize, {}, actual, expected);
    }
    static ModelError checksum_mismatch() { return ModelError(Kind::ChecksumMismatch); }
    // The first failure of the parse, with its place in the text.
    static ModelError invalid_manifest(std::string detail) {
        return ModelError(Kind::InvalidManifest, std::move(detail));
    }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    // ServerStatus only.
    uint16_t status() const { return kind_ == Kind::ServerStatus ? static_cast<uint16_t>(a_) : 0; }
    bool unreachable() const { return kind_ == Kind::Network && a_ == 1; }
    // The kind's fixed text, with the detail or numbers of the kinds that carry them.
    std::string message() const;

    bool operator==(const ModelError&) const = default;

  private:
    explicit ModelError(Kind kind, std::string detail = {}, uint64_t a = 0, uint64_t b = 0)
        : kind_(kind), detail_(std::move(detail)), a_(a), b_(b) {}
    Kind kind_;
    std::string detail_;
    uint64_t a_;  // ServerStatus: the status; WrongSize: the actual size; Network: 1 unreachable
    uint64_t b_;  // WrongSize: the approved size
};

}  // namespace fennu::models
