// The picture, scan and media modes are not part of this build yet: each fails cleanly (status 2)
// after the frame has read, checked and (for media) copied its input.

#include "modes.hpp"

namespace fennu::extract {
namespace {

JobFailure unbuilt() {
    return JobFailure::failed("mode not available in this build");
}

}  // namespace

Status run_ocr(std::string_view, Output&) {
    return unbuilt();
}
Status run_ocr_scans(std::string_view, Output&) {
    return unbuilt();
}
Status run_scans(std::string_view, Output&) {
    return unbuilt();
}
Status run_image_jpeg(std::string_view, Output&) {
    return unbuilt();
}
Status run_image_thumbnail(std::string_view, Output&) {
    return unbuilt();
}
Status run_photo_info(std::string_view, Output&) {
    return unbuilt();
}
Status run_media(const MediaInput&, Output&) {
    return unbuilt();
}
Status run_speech_wav(const MediaInput&, Output&) {
    return unbuilt();
}
Status run_frames(const MediaInput&, Output&) {
    return unbuilt();
}
Status run_ocr_frames(const MediaInput&, Output&) {
    return unbuilt();
}

}  // namespace fennu::extract
