#pragma once
// Printing an HTML page to a PDF file, as worker threads see it: the window work is the shell's.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "fennu/platform/gtk_windows.hpp"

namespace fennu::desktop::app {

using platform::PaperLayout;

struct PrintLimits {
    std::chrono::milliseconds step{15'000};    // each main-thread step's answer
    std::chrono::milliseconds load{15'000};    // the page's loading
    std::chrono::milliseconds print{120'000};  // the print operation's report
    std::chrono::milliseconds late{600'000};   // a late report, before its file is removed
};

// Never on the main thread. The PDF is written beside `path` and renamed over it only when the
// print succeeded: a failure leaves no file and never touches one already at `path`. The error
// is a short text for the log.
using PdfPrinter = std::function<std::expected<void, std::string>(
    std::string html, const PaperLayout& paper, const std::filesystem::path& path)>;

}  // namespace fennu::desktop::app
