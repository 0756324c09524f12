/*
 * Turns a DocError into one line of English text. Kinds that concern a named entry, and the write
 * failure, append the detail, so EntryTooLarge with "a.xml" reads "entry too large: a.xml".
 */
#include "fennu/docs/error.hpp"

#include "fennu/base/strcat.hpp"

namespace fennu::docs {

// For the other kinds a stored detail is left out of the text.
std::string DocError::message() const {
    switch (kind_) {
        case Kind::NoText:
            return "the draft has no text";
        case Kind::WriteFailed:
            return base::cat("could not write the file: ", detail_);
        case Kind::DeflateStart:
            return "could not start the deflate encoder";
        case Kind::Deflate:
            return "deflate failed";
        case Kind::TooManyEntries:
            return "too many entries";
        case Kind::EmptyEntryName:
            return "empty entry name";
        case Kind::EntryNameTooLong:
            return base::cat("entry name too long: ", detail_);
        case Kind::DuplicateEntryName:
            return base::cat("duplicate entry name: ", detail_);
        case Kind::EntryTooLarge:
            return base::cat("entry too large: ", detail_);
        case Kind::ArchiveTooLargeAt:
            return base::cat("archive too large at entry: ", detail_);
        case Kind::ArchiveTooLarge:
            return "archive too large";
    }
    // A new kind without its own case would end up with this text, so add the case together with
    // the enum value.
    return "archive too large";
}

}  // namespace fennu::docs
