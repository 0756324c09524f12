/*
 * Exercises the extraction helper on compiled-in samples and reports through the caller's print
 * callback. Each sample check leaves its result in its own bool instead of ending the run, and the
 * bools are joined near the end into one marker line. Photo, media and frame checks that miss
 * their expected value first print what they got, built by the form functions at the top. The
 * download probes and the sound lookup come last, print markers of their own and do not alter the
 * extraction result. Without a helper path the image and frame checks are skipped and stay false.
 */
#include "start/self_test.hpp"

#include <sodium.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fennu/base/error.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/extract/helper.hpp"
#include "fennu/extract/jobs.hpp"
#include "fennu/models/download.hpp"
#include "fennu/models/model_downloads.hpp"
#include "start/self_test_samples.hpp"

namespace fennu::desktop::app {

namespace {

// The time and place that must be read back from the JPEG sample's metadata; a new sample with
// other metadata needs these three changed with it.
constexpr int64_t kTakenAt = 1'788'112'152'000;
constexpr double kLatitude = 34.08;
constexpr double kLongitude = 74.79;
// Given to the frames run alone; the image runs go by the helper's own kHelperTimeout.
constexpr std::chrono::seconds kFramesTimeout{180};

// The printed forms of the values a failed check shows.
std::string quoted(std::string_view text) {
    return base::quoted(text);
}

// Shortest decimal form that reads back as the same double, with ".0" added when it has neither a
// point nor an exponent: 34.08 stays "34.08", 34 becomes "34.0". The 32 characters hold the
// longest such form, so the conversion's error code is not consulted.
std::string number(double value) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Calls `form` only when there is a value, so the form functions need not handle an empty one:
// 1000 gives "Some(1000)", an empty optional "None".
template <typename T, typename F>
std::string optional_form(const std::optional<T>& value, F form) {
    if (!value) return "None";
    return "Some(" + form(*value) + ")";
}

// A named function over std::string, so that it can be handed to optional_form for the three tags.
std::string text_form(const std::string& text) {
    return quoted(std::string_view(text));
}

// The printed words are not always the enumerators' names: Damaged prints "Invalid" and TimedOut
// prints "Timeout". The switch has no default, and the return after it covers a value outside the
// named kinds.
std::string error_form(const core::DocumentError& error) {
    using K = core::DocumentError::Kind;
    switch (error.kind) {
        case K::Unsupported:
            return "Unsupported";
        case K::Damaged:
            return "Invalid";
        case K::TooLarge:
            return "TooLarge";
        case K::TimedOut:
            return "Timeout";
        case K::DiskFull:
            return "DiskFull";
        case K::Failed:
            return "Failed(" + quoted(std::string_view(error.detail)) + ")";
    }
    return "Failed(\"\")";
}

// Nests optional_form for the two optional fields, so a missing time or place shows as None inside
// the outer Some. A full location reads "Some((34.08, 74.79))", the inner brackets being the
// pair's own.
std::string photo_form(const std::optional<core::PhotoInfo>& photo) {
    return optional_form(photo, [](const core::PhotoInfo& p) {
        return "PhotoInfo { taken_at: " +
               optional_form(p.taken_at, [](int64_t t) { return std::to_string(t); }) +
               ", location: " +
               optional_form(p.location,
                             [](const core::PhotoLocation& l) {
                                 std::string out = "(";
                                 out += number(l.latitude);
                                 out += ", ";
                                 out += number(l.longitude);
                                 out += ')';
                                 return out;
                             }) +
               " }";
    });
}

std::string media_form(const std::expected<core::MediaInfo, core::DocumentError>& result) {
    if (!result) return "Err(" + error_form(result.error()) + ")";
    const core::MediaInfo& m = *result;
    std::string sounds = "[";
    for (const core::SpeechSegment& s : m.sounds) {
        // The text starts as "[", so a length above one means an entry is already there and a
        // separator is due.
        if (sounds.size() > 1) sounds += ", ";
        sounds += "SpeechSegment { start_ms: " + std::to_string(s.start_ms) +
                  ", end_ms: " + std::to_string(s.end_ms) +
                  ", text: " + quoted(std::string_view(s.text)) + " }";
    }
    sounds += "]";
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    return "Ok(MediaInfo { duration_ms: " +
           optional_form(m.duration_ms, [](uint64_t d) { return std::to_string(d); }) +
           ", title: " + optional_form(m.title, text_form) +
           ", artist: " + optional_form(m.artist, text_form) +
           ", album: " + optional_form(m.album, text_form) + ", has_video: " + flag(m.has_video) +
           ", has_audio: " + flag(m.has_audio) + ", sounds: " + sounds + " })";
}

bool text_contains(const std::expected<std::string, core::DocumentError>& text,
                   std::string_view words) {
    return text && text->find(words) != std::string::npos;
}

// JPEG data opens with the start marker FF D8, followed by the FF of the next marker. The length
// test must come first, since the span may be empty.
bool starts_jpeg(std::span<const uint8_t> b) {
    return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

// Decoded data is never longer than its Base64 text, so a buffer of the text's size is enough; it
// is then cut to the length libsodium reports. No characters are set to be ignored and no end
// pointer is passed, so a line break, missing padding or trailing text gives nullopt instead of a
// partial result.
std::optional<std::vector<uint8_t>> decode_base64(std::string_view text) {
    std::vector<uint8_t> out(text.size());
    std::size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

extract::ExtractHelper helper_at(const std::filesystem::path& path) {
    return extract::ExtractHelper{path, extract::kHelperTimeout, false};
}

// Each approved file on the mirror, else on the hub when the mirror cannot be reached or answers
// an unexpected status; the first file that neither serves ends the check.
void check_downloads(const std::function<void(std::string_view)>& print,
                     const DownloadCheck& check) {
    const auto manifest = check.load_manifest();
    if (!manifest) {
        print("FENNU_SMOKE_DOWNLOAD_FAILED");
        return;
    }
    for (const fennu::models::ModelFile& entry : manifest->models) {
        auto probed = check.probe(fennu::models::mirror_address(check.mirror_base, entry));
        // Only an unreachable mirror or an unexpected status leads to the hub. Another kind of
        // error, such as wrong content, is kept as the answer, so a bad file on the mirror is not
        // hidden by a good one on the hub.
        if (!probed && (probed.error().kind() == fennu::models::ModelError::Kind::Network ||
                        probed.error().kind() == fennu::models::ModelError::Kind::ServerStatus))
            probed = check.probe(fennu::models::hub_address(entry));
        if (!probed) {
            // `probed` was overwritten if the hub was asked, so the message is then the hub's and
            // the mirror's is not shown.
            print("model probe " + entry.id + ": " + probed.error().message());
            print("FENNU_SMOKE_DOWNLOAD_FAILED");
            return;
        }
    }
    print("FENNU_SMOKE_DOWNLOAD_OK");
}

}  // namespace

DownloadCheck download_check(const fennu::models::ModelSetup& setup) {
    // The text and hub address are captured as the lambda's own members, not through a reference
    // to `setup`, which may be gone when the check runs.
    return {[text = setup.manifest_text, hub = setup.hub_address] {
                return fennu::models::parse_approved_manifest(text, hub);
            },
            setup.mirror_base,
            [](const std::string& url) { return fennu::models::probe_model_url(url); }};
}

bool self_test_requested(const char* value) {
    // Null, as getenv gives for an unset variable, is ruled out before the string_view is built,
    // which would have to read through it.
    return value && std::string_view(value) == "1";
}

std::vector<std::filesystem::path> capture_sound_files(const char* data_dirs) {
    std::vector<std::filesystem::path> folders;
    // Null and empty both mean the standard's default folders. A list that holds only relative
    // entries does not fall back to them and yields no files.
    std::string_view list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        const std::string_view folder = list.substr(0, colon);
        // Relative and empty entries are dropped: "/a::b:/c" leaves /a and /c.
        if (!folder.empty() && folder.front() == '/') folders.emplace_back(folder);
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
    std::vector<std::filesystem::path> files;
    // Names are the outer loop, so the preferred sound is looked for in all folders before the
    // second one in the first: with /a and /c the order is /a capture, /c capture, /a shutter, /c
    // shutter.
    for (const char* name : {"screen-capture.oga", "camera-shutter.oga"})
        for (const auto& folder : folders)
            files.push_back(folder / "sounds" / "freedesktop" / "stereo" / name);
    return files;
}

void run_start_up_self_test(const std::function<void(std::string_view)>& print,
                            const std::optional<std::filesystem::path>& helper_path,
                            const std::vector<std::filesystem::path>& sound_files,
                            const std::optional<DownloadCheck>& downloads) {
    auto documents = extract::document_extractor(helper_path);
    using platform::DocumentKind;

    const bool docx =
        text_contains(documents->extract_document_text(DocumentKind::Docx, samples::kDocxSample),
                      "Fennu smoke document");
    const bool pdf =
        text_contains(documents->extract_document_text(DocumentKind::Pdf, samples::kPdfSample),
                      "subnet review B42");
    const bool rtf =
        text_contains(documents->extract_document_text(DocumentKind::Rtf, samples::kRtfSample),
                      "Fennu smoke \u00e9t\u00e9");

    bool jpeg = false;
    // `jpeg` stays false if the sample does not decode, there is no helper, the run fails or its
    // output is not a JPEG.
    if (auto webp = decode_base64(samples::kWebpSampleBase64)) {
        if (const auto& helper = helper_path) {
            auto out = extract::run_image_mode(helper_at(*helper), "image-jpeg", *webp,
                                               extract::kImageJpegOutputCap);
            jpeg = out && starts_jpeg(out->span());
        }
    }

    bool thumbnail = false;
    if (const auto& helper = helper_path) {
        auto out = extract::run_image_mode(helper_at(*helper), "image-thumbnail",
                                           samples::kJpegSample, extract::kThumbnailOutputCap);
        // Starting like a JPEG is not enough: the thumbnail must also stay below 64 KiB.
        thumbnail = out && starts_jpeg(out->span()) && out->size() < 65'536;
    }
    if (!thumbnail) print("thumbnail: not made");

    const auto photo_info = documents->read_photo_info(samples::kJpegSample);
    // An absent time compares unequal to kTakenAt, so it fails without a separate test. The place
    // is compared within a millionth of a degree, about 0.1 m of latitude, because degrees worked
    // out from Exif fractions need not match the decimal constants bit for bit.
    const bool photo = photo_info && photo_info->taken_at == kTakenAt && photo_info->location &&
                       std::abs(photo_info->location->latitude - kLatitude) < 0.000001 &&
                       std::abs(photo_info->location->longitude - kLongitude) < 0.000001;
    if (!photo) print("photo info: " + photo_form(photo_info));

    auto prober = extract::media_prober(helper_path);
    extract::SpanReader wav(samples::kWavSample);
    const auto probed = prober->probe_media(wav, samples::kWavSample.size());
    // The duration must be exactly 1000 ms, the length of the WAV sample; an unknown duration
    // fails too.
    const bool media = probed && probed->duration_ms == 1000 && probed->has_audio;
    if (!media) print("media probe: " + media_form(probed));

    bool scenes = false;
    // Tells the failures apart: "None" means no helper, "Some(Err(...))" a failed run or
    // unreadable records, and "Some(Ok([...]))" lists the frames that came back.
    std::string frames_form = "None";
    if (const auto& helper = helper_path) {
        extract::SpanReader mp4(samples::kMp4Sample);
        extract::BufferSink out;
        auto run = extract::run_helper(helper_at(*helper), "frames", mp4, out,
                                       extract::kFramesOutputCap, kFramesTimeout);
        if (!run) {
            frames_form = "Some(Err(" + error_form(run.error()) + "))";
        } else if (auto records = extract::parse_frame_records(out.bytes().span()); !records) {
            frames_form = "Some(Err(" + error_form(records.error()) + "))";
        } else {
            // One frame is expected for each of the sample's two scenes; the loop can then only
            // turn this to false, when a frame does not start as a JPEG.
            scenes = records->size() == 2;
            frames_form = "Some(Ok([";
            for (std::size_t i = 0; i < records->size(); ++i) {
                const auto& r = (*records)[i];
                scenes = scenes && r.bytes.size() >= 2 && r.bytes[0] == 0xFF && r.bytes[1] == 0xD8;
                // Time in milliseconds, then size in bytes, so two frames read like "(0, 900),
                // (6000, 850)".
                frames_form += (i ? ", (" : "(") + std::to_string(r.time_ms) + ", " +
                               std::to_string(r.bytes.size()) + ")";
            }
            frames_form += "]))";
        }
    }
    if (!scenes) print("frames: " + frames_form);

    if (docx && pdf && rtf && jpeg && thumbnail && photo && media && scenes) {
        print("FENNU_SMOKE_EXTRACT_OK");
    } else {
        auto b = [](bool v) { return std::string(v ? "true" : "false"); };
        // The thumbnail has no field here. If it alone failed, the fields all read true and the
        // earlier "thumbnail: not made" line gives the reason.
        print("FENNU_SMOKE_EXTRACT_FAILED docx=" + b(docx) + " pdf=" + b(pdf) + " rtf=" + b(rtf) +
              " jpeg=" + b(jpeg) + " photo=" + b(photo) + " media=" + b(media) +
              " scenes=" + b(scenes));
    }

    if (downloads) check_downloads(print, *downloads);

    for (const auto& file : sound_files) {
        // The error_code form keeps an unreadable folder from throwing; it counts as a missing
        // file and the search goes on.
        std::error_code ignored;
        if (std::filesystem::is_regular_file(file, ignored)) {
            print("FENNU_SMOKE_SOUND_OK");
            break;
        }
    }
}

}  // namespace fennu::desktop::app
