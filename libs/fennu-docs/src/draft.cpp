/*
 * Turns the model's markup into a DocDraft in one pass over the lines. Each line is cleaned,
 * classified and then parsed as a heading or as text with citations; blocks go to the opening
 * until a first section exists, and after that to the latest section. Accepted citation numbers
 * gather in one list, which decides at the end which sources the document shows. Text over the
 * limits is dropped without an error; only a draft with no block at all fails.
 */
#include "fennu/docs/draft.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "draft_text.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/base/strcat.hpp"
#include "fennu/base/utf8.hpp"

namespace fennu::docs {

namespace utf8 = base::utf8;

namespace {

// Tab (0x09) is left out of the ranges because clean_line turns it into a space.
bool is_stray_control(char32_t c) {
    return c <= 0x08 || (c >= 0x0a && c <= 0x1f) || (c >= 0x7f && c <= 0x9f);
}

// Drops control characters, turns tabs into spaces and trims; invalid UTF-8 reads as U+FFFD.
std::string clean_line(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t pos = 0; pos < line.size();) {
        char32_t c = utf8::next(line, pos);
        if (c == U'\t') {
            out += ' ';
        } else if (!is_stray_control(c)) {
            utf8::append(out, c);
        }
    }
    return std::string(utf8::trim(out));
}

// Matches do not overlap and the result is not scanned again: removing "**" from "***" leaves "*".
// The mark must not be empty, or the search would find the same place forever.
std::string remove_all(std::string_view text, std::string_view mark) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(mark, pos)) != std::string_view::npos;
         pos = hit + mark.size()) {
        out.append(text.substr(pos, hit - pos));
    }
    out.append(text.substr(pos));
    return out;
}

// An optional "+" and ASCII digits only, within 64 bits.
std::optional<uint64_t> parse_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(ch - '0');
        // Tests for overflow before multiplying. With 1844674407370955161 read so far, a last
        // digit 5 just fits, while for 6 the bound drops to 1844674407370955160 and the number is
        // refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool is_blank(std::string_view text) {
    return utf8::trim(text).empty();
}

// Collapses white space inside a run to single spaces, keeping one space at either edge where the
// run had one, except before punctuation that attaches to what precedes it.
std::string normalise_run(std::string_view run) {
    std::string words;
    std::size_t pos = 0;
    while (pos < run.size()) {
        std::size_t start = pos;
        char32_t c = utf8::next(run, pos);
        if (utf8::is_white_space(c)) continue;
        std::size_t end = pos;
        while (end < run.size()) {
            std::size_t next = end;
            if (utf8::is_white_space(utf8::next(run, next))) break;
            end = next;
        }
        if (!words.empty()) words += ' ';
        words.append(run.substr(start, end - start));
        pos = end;
    }
    const bool attaches = !words.empty() && (words[0] == ',' || words[0] == '.' ||
                                             words[0] == ':' || words[0] == ';');
    std::string out;
    if (!run.empty() && run.front() == ' ' && !attaches) out += ' ';
    out += words;
    if (!run.empty() && run.back() == ' ') out += ' ';
    return out;
}

// The rest is a view into the classified line and is valid only as long as that line.
struct LineKind {
    enum Kind { Skip, Title, Heading, Bullet, Paragraph } kind;
    std::string_view rest;
};

// Expects a trimmed line, so a lone "-" has no space after it and counts as a paragraph. Only the
// first "# " line is the title; later ones become headings. "#### x" matches no rule and stays a
// paragraph with its marks.
LineKind classify(std::string_view line, bool title_seen) {
    if (line.empty() || line == "---") return {LineKind::Skip, {}};
    if (line.starts_with("# ") && !title_seen) return {LineKind::Title, line.substr(2)};
    if (line.starts_with("## ")) return {LineKind::Heading, line.substr(3)};
    if (line.starts_with("### ")) return {LineKind::Heading, line.substr(4)};
    if (line.starts_with("# ")) return {LineKind::Heading, line.substr(2)};
    if (line.starts_with("- ") || line.starts_with("* ")) return {LineKind::Bullet, line.substr(2)};
    // The bullet character takes three bytes in UTF-8 and the space one, hence 4.
    if (line.starts_with("\u2022 ")) return {LineKind::Bullet, line.substr(4)};
    auto digit = [&](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
    if (digit(0)) {
        // Takes one or two digits as a list number and drops it: "12. Costs" becomes the bullet
        // "Costs". "2024. Costs" leaves the tail "24. Costs" and stays a paragraph.
        const std::size_t after = digit(1) ? 2 : 1;
        const std::string_view tail = line.substr(after);
        if (tail.starts_with(". ") || tail.starts_with(") "))
            return {LineKind::Bullet, tail.substr(2)};
    }
    return {LineKind::Paragraph, line};
}

}  // namespace

// Works by whole characters, so the cut never splits a UTF-8 sequence; 300 four-byte characters
// give 1200 bytes.
std::string first_300_chars(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t n = 0; n < kMaxTitleChars && pos < text.size(); ++n)
        utf8::append(out, utf8::next(text, pos));
    return out;
}

std::vector<DocRun> parse_citations(std::string_view text, std::size_t source_count,
                                    std::vector<uint64_t>& cited) {
    const std::string clean = remove_all(remove_all(text, "**"), "__");
    const std::string_view s = clean;
    std::vector<DocRun> runs;
    std::string buffer;
    std::size_t pos = 0;
    for (std::size_t open; (open = s.find('[', pos)) != std::string_view::npos;) {
        const std::size_t close = s.find(']', open + 1);
        // No "]" after this "[" means none after any later one: the rest is plain text.
        if (close == std::string_view::npos) break;
        buffer.append(s.substr(pos, open - pos));
        const auto value = parse_number(utf8::trim(s.substr(open + 1, close - open - 1)));
        if (!value) {
            // A bracket that holds no number stays as text, and the search resumes just after it.
            // In "[see [2]]" the first try reads "see [2" and fails, and the second finds citation
            // 2.
            buffer += '[';
            pos = open + 1;
            continue;
        }
        // A number outside 1..source_count vanishes with its brackets, and the text on both sides
        // stays in one buffer. A number too big for 64 bits does not parse and so remains as text.
        if (*value >= 1 && *value <= source_count) {
            // Blank text before the first run is dropped, but between citations it is kept.
            // "[1][2]" therefore adds an empty run, which the erase at the end removes.
            if (!is_blank(buffer) || !runs.empty())
                runs.push_back(DocRun::text_run(std::move(buffer)));
            buffer.clear();
            runs.push_back(DocRun::citation(*value));
            cited.push_back(*value);
        }
        pos = close + 1;
    }
    buffer.append(s.substr(pos));
    if (!is_blank(buffer)) runs.push_back(DocRun::text_run(std::move(buffer)));

    for (auto& run : runs) {
        if (!run.is_citation()) run.text = normalise_run(run.text);
    }
    std::erase_if(runs, [](const DocRun& run) { return !run.is_citation() && run.text.empty(); });
    return runs;
}

// With a source count of 0 no citation is accepted, so numbered brackets disappear: "Costs [2]
// rise" becomes "Costs rise".
std::string clean_heading(std::string_view text) {
    std::vector<uint64_t> ignored;
    std::string joined;
    for (const auto& run : parse_citations(text, 0, ignored)) joined += run.text;
    return first_300_chars(utf8::trim(joined));
}

// Declaring this destructor leaves the type without an implicit move, so returning a draft by way
// of std::expected copies the texts, and the local one is wiped here.
DocDraft::~DocDraft() {
    auto wipe_blocks = [](std::vector<DocBlock>& blocks) {
        for (auto& block : blocks)
            for (auto& run : block.runs) base::wipe_text(run.text);
    };
    base::wipe_text(title);
    wipe_blocks(opening);
    for (auto& section : sections) {
        base::wipe_text(section.heading);
        wipe_blocks(section.blocks);
    }
    for (auto& source : sources) base::wipe_text(source.title);
}

std::expected<DocDraft, DocError> parse_draft(DocKindTag kind, uint8_t slide_count,
                                              std::string_view draft,
                                              std::span<const std::string> source_titles,
                                              std::string_view fallback_title) {
    DocDraft doc;
    std::optional<std::string> title_line;
    std::vector<uint64_t> cited;

    std::size_t pos = 0;
    // The "<=" lets the last line through even when it is empty; pos then becomes size + 1 and
    // ends the loop.
    while (pos <= draft.size()) {
        std::size_t end = draft.find('\n', pos);
        if (end == std::string_view::npos) end = draft.size();
        std::string_view raw = draft.substr(pos, end - pos);
        if (end < draft.size() && raw.ends_with('\r')) raw.remove_suffix(1);
        pos = end + 1;

        // Must outlive the switch, because lk.rest points into it.
        const std::string line = clean_line(raw);
        const LineKind lk = classify(line, title_line.has_value());
        switch (lk.kind) {
            case LineKind::Skip:
                break;
            case LineKind::Title:
                title_line = clean_heading(lk.rest);
                break;
            case LineKind::Heading:
                // From the 21st heading on, the heading is dropped and the blocks below it join
                // the 20th section while that has room.
                if (doc.sections.size() < kMaxSections)
                    doc.sections.push_back({clean_heading(lk.rest), {}});
                break;
            case LineKind::Bullet:
            case LineKind::Paragraph: {
                DocBlock block{lk.kind == LineKind::Bullet,
                               parse_citations(lk.rest, source_titles.size(), cited)};
                // A line of marks alone, such as "**", leaves no runs and adds no block.
                if (block.runs.empty()) break;
                auto& blocks = doc.sections.empty() ? doc.opening : doc.sections.back().blocks;
                if (blocks.size() < kMaxBlocks) blocks.push_back(std::move(block));
                break;
            }
        }
    }

    std::erase_if(doc.sections,
                  [](const DocSection& s) { return s.heading.empty() && s.blocks.empty(); });
    const bool has_block =
        !doc.opening.empty() ||
        std::ranges::any_of(doc.sections, [](const DocSection& s) { return !s.blocks.empty(); });
    // Headings alone do not count as text.
    if (!has_block) return std::unexpected(DocError::no_text());

    std::ranges::sort(cited);
    cited.erase(std::unique(cited.begin(), cited.end()), cited.end());
    if (cited.empty()) {
        for (uint64_t n = 1; n <= source_titles.size(); ++n) cited.push_back(n);
    }
    // The index is in range, because parse_citations accepts only 1 up to the number of titles and
    // the fallback loop counts over the same range.
    for (uint64_t n : cited) doc.sources.push_back({n, first_300_chars(source_titles[n - 1])});

    // A title line that cleans to nothing still used up the title place, and the fallback title is
    // taken instead.
    doc.title = title_line && !title_line->empty() ? std::move(*title_line)
                                                   : first_300_chars(fallback_title);
    doc.kind = kind;
    doc.slide_count = slide_count;
    return doc;
}

}  // namespace fennu::docs
