/*
 * Turns a model error into one line of text chosen by its kind. The kinds share their storage, so
 * the meaning of the number and detail fields depends on the kind.
 */
#include "fennu/models/error.hpp"

#include "fennu/base/strcat.hpp"

namespace fennu::models {

using base::cat;

std::string ModelError::message() const {
    switch (kind_) {
        case Kind::Cancelled:
            return "download cancelled";
        case Kind::Network:
            return cat("network error: ", detail_);
        // Here a_ is the HTTP status; for WrongSize it is the size found and b_ the approved one,
        // as in "model file has size 10, expected 20".
        case Kind::ServerStatus:
            return cat("server answered ", a_);
        case Kind::Mismatch:
            return "downloaded file does not match the approved manifest";
        case Kind::Write:
            return cat("could not write the model file: ", detail_);
        case Kind::DiskFull:
            return "the disk has no room for the model file";
        case Kind::Unreadable:
            return cat("model file is missing or unreadable: ", detail_);
        case Kind::WrongSize:
            return cat("model file has size ", a_, ", expected ", b_);
        case Kind::ChecksumMismatch:
            return "model file checksum does not match the approved manifest";
        case Kind::InvalidManifest:
            return cat("model manifest is invalid: ", detail_);
    }
    // Reached only for a kind the switch does not list.
    return "model failure";
}

}  // namespace fennu::models
