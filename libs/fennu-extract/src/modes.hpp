#pragma once
// The job bodies of the picture, scan and media modes.

#include <string_view>

#include "job_io.hpp"
#include "media_frame.hpp"
#include "outcome.hpp"

namespace fennu::extract {

// Single-argument modes: the whole input, already read within the mode's cap.
Status run_ocr(std::string_view image, Output& out);
Status run_ocr_scans(std::string_view pdf, Output& out);
Status run_scans(std::string_view pdf, Output& out);
Status run_image_jpeg(std::string_view image, Output& out);
Status run_image_thumbnail(std::string_view image, Output& out);
Status run_photo_info(std::string_view image, Output& out);

// Media modes: run on the input copy inside the work directory.
Status run_media(const MediaInput& input, Output& out);
Status run_speech_wav(const MediaInput& input, Output& out);
Status run_frames(const MediaInput& input, Output& out);
Status run_ocr_frames(const MediaInput& input, Output& out);

}  // namespace fennu::extract
