#pragma once
// The self-test's picture and print checks: the main window decodes PNG and WebP, and the whole
// print path writes real PDFs for both layouts. Marker lines only; no file stays behind.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/print_pdf.hpp"

namespace fennu::desktop::app {

inline constexpr std::string_view kSmokeImageOk = "FENNU_SMOKE_IMAGE_OK";
inline constexpr std::string_view kSmokeImageFailed = "FENNU_SMOKE_IMAGE_FAILED ";

// The script run in the main window: it leaves its report in the location fragment. The
// command handler lives in the relay's isolated script world, so the relay stands where an
// isolation frame would: "relay=isolated" when page script cannot reach the handler and the relay
// refuses an unknown name; "exposed" when page script can, "missing" when no relay answers.
inline constexpr std::string_view kSmokeImagePass = "smoke-png=true-webp=true-relay=isolated";
std::string smoke_image_script();

// A location fragment that holds the script's report: longer than five characters and starting
// with "smoke-".
bool is_smoke_report(std::string_view fragment);
// The image marker line for a report.
std::string image_marker(std::string_view fragment);

// The print check's marker line, printing into `folder` through `print`.
std::string pdf_print_check(const PdfPrinter& print, const std::filesystem::path& folder);

// The least page count the PDF's page tree names, when it names one.
std::optional<uint64_t> pdf_page_count(std::string_view pdf);

}  // namespace fennu::desktop::app
