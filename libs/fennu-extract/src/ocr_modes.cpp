// Modes "ocr", "ocr-scans" and "scans".

#include "modes.hpp"
#include "pages.hpp"
#include "recognize.hpp"

namespace fennu::extract {
namespace {

// Recognizes text in one picture or in the low-text pages of a PDF, or passes the page images on
// as a stream. Both PDF modes use the same renderer and differ in the sink: one forwards to the
// job's output as pages arrive, the other collects the stream so that it can be parsed and
// recognized.
class OutputSink final : public PageSink {
  public:
    explicit OutputSink(Output& out) : out_(out) {}
    Status write(std::string_view bytes) override { return out_.write(bytes); }
    Status flush() override { return out_.flush(); }

  private:
    Output& out_;
};

class MemorySink final : public PageSink {
  public:
    Status write(std::string_view bytes) override {
        bytes_.append(bytes);
        return done();
    }
    Status flush() override { return done(); }
    const std::string& bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

}  // namespace

Status run_ocr(std::string_view image, Output& out) {
    auto lines = recognize_text(image);
    if (!lines) return lines.failure();
    return out.write(join_lines(*lines));
}

Status run_ocr_scans(std::string_view pdf, Output& out) {
    MemorySink rendered;
    if (auto ok = render_pdf_pages(pdf, rendered); !ok) return ok;
    // No selected page means no bytes at all, which the parser would reject as malformed; here it
    // is a success with no output.
    if (rendered.bytes().empty()) return done();
    // The parsed JPEGs are views into the collected bytes, so the sink must outlive the loop.
    auto pages = parse_scan_pages(rendered.bytes());
    if (!pages) return pages.failure();
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < pages->jpegs.size(); ++i) {
        auto page_lines = recognize_text(pages->jpegs[i]);
        if (!page_lines) return page_lines.failure();
        // An empty line separates pages.
        if (i > 0) lines.emplace_back();
        for (std::string& line : *page_lines) lines.push_back(std::move(line));
    }
    return out.write(join_lines(lines));
}

Status run_scans(std::string_view pdf, Output& out) {
    OutputSink sink(out);
    return render_pdf_pages(pdf, sink);
}

}  // namespace fennu::extract
