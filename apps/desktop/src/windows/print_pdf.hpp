#pragma once
// The shell's side of printing HTML to PDF: an off-screen web view per call, loaded and printed
// in short steps on the main thread while the calling worker waits.

#include "app/print_pdf.hpp"
#include "runtime/runtime.hpp"

namespace fennu::desktop::windows {

// `runtime` must outlive every call.
app::PdfPrinter make_pdf_printer(runtime::Runtime& runtime, app::PrintLimits limits = {});

}  // namespace fennu::desktop::windows
