/*
 * Lays the kit's texts and the key out as PDF drawing operators, then wraps them in a complete
 * file with a cross-reference table. The content is first built as UTF-8 and mapped to one byte
 * per character afterwards, because the stream's length and the table's offsets count final bytes.
 * Both stages write into SecretBuffers, since the key is in them. Callers run the text check
 * first; the drawing code does not repeat it.
 */
#include "recovery/kit_pdf.hpp"

#include <charconv>
#include <cstdio>

#include "fennu/base/strcat.hpp"

#include "fennu/base/utf8.hpp"

namespace fennu::desktop::recovery {

namespace utf8 = base::utf8;

namespace {

constexpr float kTitleY = 768;
constexpr float kIntroY = 734;
constexpr float kLineStep = 15;
constexpr std::size_t kIntroWidth = 86;
constexpr std::size_t kStepWidth = 80;

// Blankness is judged on the trimmed text but the length on the whole: 80 spaces fail as blank,
// and 79 letters with two trailing spaces fail a limit of 80.
bool fits(std::string_view text, std::size_t limit) {
    return !utf8::trim(text).empty() && utf8::count_chars(text) <= limit;
}

// A PDF literal string's text: its three special characters escaped, control characters as
// spaces.
void append_escaped(base::SecretBuffer& out, std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = utf8::next(text, pos);
        if (c == '(' || c == ')' || c == '\\') {
            out.append(std::string_view("\\"));
            utf8::append(out, c);
        } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            out.append(std::string_view(" "));
        } else {
            utf8::append(out, c);
        }
    }
}

// A coordinate with exactly one decimal: "768.0", with a point whatever the process locale (a
// comma there ends the page's drawing for PDF readers).
std::string one_decimal(float value) {
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, static_cast<double>(value),
                                         std::chars_format::fixed, 1);
    return ec == std::errc{} ? std::string(text, end) : std::string("0.0");
}

// Draws one line as a text block of its own, starting at x 64. Since each block sets its font and
// position afresh, lines do not depend on the one drawn before.
void text_line(base::SecretBuffer& out, std::string_view font, int size, float y,
               std::string_view text) {
    base::append_cat(out, "BT /", font, ' ', size, " Tf 64 ", one_decimal(y), " Td (");
    append_escaped(out, text);
    out.append(std::string_view(") Tj ET\n"));
}

// One byte per character; what WinAnsi cannot show prints as "?".
uint8_t win_ansi(char32_t c) {
    // These ranges have the same codes in WinAnsi as in Unicode. The newline is let through
    // because the content stream separates its operators with it.
    if (c == '\n' || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF))
        return static_cast<uint8_t>(c);
    switch (c) {
        case 0x20AC:
            return 0x80;
        case 0x2026:
            return 0x85;
        case 0x2018:
            return 0x91;
        case 0x2019:
            return 0x92;
        case 0x201C:
            return 0x93;
        case 0x201D:
            return 0x94;
        case 0x2022:
            return 0x95;
        case 0x2013:
            return 0x96;
        case 0x2014:
            return 0x97;
        case 0x203A:
            return 0x9B;
        default:
            return '?';
    }
}

void append_win_ansi(base::SecretBuffer& out, std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const uint8_t b = win_ansi(utf8::next(text, pos));
        out.append(std::span<const uint8_t>(&b, 1));
    }
}

void append(base::SecretBuffer& out, std::string_view text) {
    out.append(text);
}

}  // namespace

bool kit_text_valid(const bridge::KitText& t) {
    if (!fits(t.file_name, kKitNameChars) || !fits(t.title, kKitNameChars) ||
        !fits(t.intro, kKitIntroChars) || !fits(t.key_label, kKitNameChars) ||
        !fits(t.created, kKitCreatedChars) || !fits(t.steps_title, kKitCreatedChars))
        return false;
    // Checked before the loop, so at most eight steps are measured.
    if (t.steps.empty() || t.steps.size() > kKitMaxSteps) return false;
    for (const std::string& step : t.steps)
        if (!fits(step, kKitStepChars)) return false;
    return fits(t.warning, kKitWarningChars);
}

std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t line_chars = 0;
    std::string word;
    std::size_t word_chars = 0;
    // Moves the gathered word onto the current line, or starts a new line if it would not fit.
    // With width 5, "ab cd efghijk" gives "ab cd" (2 + 1 + 2 = 5 still fits) and then "efghijk",
    // which stays whole. Runs of white space add nothing because an empty word returns at once.
    auto end_word = [&] {
        if (word_chars == 0) return;
        if (line_chars > 0 && line_chars + 1 + word_chars > width) {
            lines.push_back(std::move(line));
            // A moved-from string has an unspecified value, so it is cleared before it is used
            // again.
            line.clear();
            line_chars = 0;
        }
        if (line_chars > 0) {
            line += ' ';
            ++line_chars;
        }
        line += word;
        line_chars += word_chars;
        word.clear();
        word_chars = 0;
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = utf8::next(text, pos);
        if (utf8::is_white_space(c)) {
            end_word();
        } else {
            utf8::append(word, c);
            ++word_chars;
        }
    }
    // The last word has no white space after it to end it.
    end_word();
    if (line_chars > 0) lines.push_back(std::move(line));
    return lines;
}

base::SecretBuffer kit_content_stream(const bridge::KitText& t, std::string_view key) {
    base::SecretBuffer out;
    text_line(out, "F2", 22, kTitleY, t.title);
    const auto intro = wrap_words(t.intro, kIntroWidth);
    float y = kIntroY;
    for (const auto& line : intro) {
        text_line(out, "F1", 11, y, line);
        y -= kLineStep;
    }
    // The label's place follows from the number of intro lines: two lines stand at 734 and 719,
    // and the label at 720 - 30 = 690.
    y = 720 - kLineStep * static_cast<float>(intro.size());
    text_line(out, "F2", 11, y, t.key_label);
    // The top edge of the key's box, from which the parts below are measured. With the label at
    // 690 it is 678: the box spans 632 to 678, the key's baseline is 648 and the first step starts
    // at 562.
    const float k = y - 12;
    base::append_cat(out, "0.6 G 1 w 64 ", one_decimal(k - 46), " 467.0 46 re S 0 G\n");
    base::append_cat(out, "BT /F3 19 Tf 80.0 ", one_decimal(k - 30), " Td (");
    append_escaped(out, key);
    append(out, ") Tj ET\n");
    text_line(out, "F1", 10, k - 64, t.created);
    text_line(out, "F2", 13, k - 96, t.steps_title);
    y = k - 116;
    for (std::size_t n = 0; n < t.steps.size(); ++n) {
        const auto lines = wrap_words(t.steps[n], kStepWidth);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            text_line(out, "F1", 11, y,
                      i == 0 ? base::cat(n + 1, ".  ", lines[i]) : "     " + lines[i]);
            y -= kLineStep;
        }
        // Extra space between steps: a one-line step moves the next down by 19, a two-line step by
        // 34.
        y -= 4;
    }
    for (const auto& line : wrap_words(t.warning, kIntroWidth)) {
        y -= 14;
        text_line(out, "F2", 10, y, line);
    }
    return out;
}

base::SecretBuffer recovery_kit_pdf(const bridge::KitText& t, std::string_view key) {
    const base::SecretBuffer content = kit_content_stream(t, key);
    base::SecretBuffer content_bytes;
    append_win_ansi(content_bytes, content.view());

    base::SecretBuffer pdf;
    // Appended as raw bytes: the second line is not UTF-8, so it must not go through
    // append_win_ansi.
    append(pdf, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
    std::vector<std::size_t> offsets;
    // Writes the next numbered object and notes where it starts. The offset is stored first, so
    // the list's new size is the object's number. Bodies refer to each other by fixed numbers, so
    // the calls below must keep their order: catalog 1, pages 2, page 3, fonts 4 to 6, content 7.
    auto object = [&](std::string_view body_head, const base::SecretBuffer* stream) {
        offsets.push_back(pdf.size());
        base::append_cat(pdf, offsets.size(), " 0 obj\n");
        append_win_ansi(pdf, body_head);
        if (stream) {
            pdf.append(stream->span());
            append(pdf, "endstream");
        }
        append(pdf, "\nendobj\n");
    };
    object("<< /Type /Catalog /Pages 2 0 R >>", nullptr);
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>", nullptr);
    object(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 "
        "R /F2 5 0 R /F3 6 0 R >> >> /Contents 7 0 R >>",
        nullptr);
    for (std::string_view font : {"Helvetica", "Helvetica-Bold", "Courier-Bold"})
        object(base::cat("<< /Type /Font /Subtype /Type1 /BaseFont /", font,
                         " /Encoding /WinAnsiEncoding >>"),
               nullptr);
    // The length is taken after mapping: "é" is two bytes in UTF-8 but one here.
    object(base::cat("<< /Length ", content_bytes.size(), " >>\nstream\n"), &content_bytes);

    const std::size_t xref = pdf.size();
    // Eight entries: the free entry 0 and the seven objects.
    append(pdf, "xref\n0 8\n0000000000 65535 f \n");
    for (std::size_t offset : offsets) {
        char entry[32];
        // An entry must be exactly 20 bytes, including the space before the newline, as readers
        // find them by position. The first object follows the 15 header bytes, so its entry begins
        // 0000000015.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        append(pdf, entry);
    }
    base::append_cat(pdf, "trailer\n<< /Size 8 /Root 1 0 R >>\nstartxref\n", xref, "\n%%EOF\n");
    return pdf;
}

}  // namespace fennu::desktop::recovery
