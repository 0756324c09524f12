/*
 * Turns titles, MIME types and times into text fit for exported files. export_file_name drives the
 * naming: export_file_stem cleans the title, the extension comes from the stem itself or from
 * export_extension, and a number is added until the name is new to the caller's `used` set. That
 * set must be kept across one export for names to stay distinct. format_export_time and csv_cell
 * stand apart and format single values.
 */
#include "fennu/core/export_names.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include "fennu/base/strcat.hpp"
#include "fennu/base/unicode_case.hpp"
#include "fennu/base/utf8.hpp"

namespace fennu::core {

using base::cat;
using base::file_name_fold;
namespace utf8 = base::utf8;

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kExtensions = {{
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"image/heic", "heic"},
    {"audio/mp4", "m4a"},
    {"audio/x-m4a", "m4a"},
    {"audio/mpeg", "mp3"},
    {"audio/wav", "wav"},
    {"audio/x-wav", "wav"},
    {"video/mp4", "mp4"},
    {"video/quicktime", "mov"},
    {"application/pdf", "pdf"},
    {"text/plain", "txt"},
    {"text/html", "html"},
    {"text/markdown", "md"},
}};

// Characters Windows forbids in names, plus the control ranges 0x00-0x1f and 0x7f-0x9f. Slashes
// are absent because export_file_stem has already cut the title after its last one.
bool is_replaced(char32_t c) {
    switch (c) {
        case U'"':
        case U'*':
        case U':':
        case U'<':
        case U'>':
        case U'?':
        case U'|':
            return true;
        default:
            return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
    }
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The first `chars` characters of `text`, at most `bytes` of it, ending on a character boundary.
std::string_view cut(std::string_view text, std::size_t chars, std::size_t bytes) {
    std::size_t end = 0;
    for (std::size_t n = 0; end < text.size() && n < chars; ++n) {
        std::size_t next = end;
        utf8::next(text, next);
        // A character that would cross the byte cap is left out whole: "aé" with a cap of 2 bytes
        // gives "a", since é ends at byte 3.
        if (next > bytes) break;
        end = next;
    }
    return text.substr(0, end);
}

// FAT, exFAT and NTFS drop or refuse a name's trailing dots and spaces.
void strip_trailing_dots_and_space(std::string& text) {
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = utf8::next(text, pos);
        // `end` moves only past characters worth keeping, so dots and spaces inside the name
        // survive: "a. b. ." becomes "a. b". A name of nothing else becomes empty.
        if (c != U'.' && !utf8::is_white_space(c)) end = pos;
    }
    text.resize(end);
}

// The length of the device name that `name` is to Windows (CON, PRN, AUX, NUL, COM0-9, LPT0-9,
// with any extension and spaces before it), which no file there may be called; 0 for none.
std::size_t device_name_length(std::string_view name) {
    // Everything from the first dot on is ignored, so "con .txt" is examined as "con".
    std::string_view base = name.substr(0, name.find('.'));
    while (base.ends_with(' ')) base.remove_suffix(1);
    // Compares only the beginning, ignoring ASCII case; the callers check the length themselves.
    auto is = [&](std::string_view word) {
        if (base.size() < word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            const char c = base[i];
            if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != word[i])
                return false;
        }
        return true;
    };
    for (std::string_view word : {"CON", "PRN", "AUX", "NUL"})
        if (base.size() == 3 && is(word)) return 3;
    for (std::string_view word : {"COM", "LPT"}) {
        if (!is(word)) continue;
        const std::string_view digit = base.substr(3);
        if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return 4;
        // Superscript one, two and three count as digits there.
        if (digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3") return 5;
    }
    return 0;
}

// Rounds down where C++ division rounds toward zero: -1 / 1000 gives -1 and not 0, which puts
// times before 1970 in the right second and day.
int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::string export_file_stem(std::optional<std::string_view> title) {
    std::string_view segment = title.value_or("");
    // Only the part after the last slash of either kind is kept; a title ending in one leaves
    // nothing and gets the default stem.
    if (const std::size_t slash = segment.find_last_of("/\\"); slash != std::string_view::npos) {
        segment.remove_prefix(slash + 1);
    }

    std::string replaced;
    replaced.reserve(segment.size());
    for (std::size_t pos = 0; pos < segment.size();) {
        const char32_t c = utf8::next(segment, pos);
        utf8::append(replaced, is_replaced(c) ? U'-' : c);
    }

    std::string_view trimmed = utf8::trim(replaced);
    while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);

    std::string stem(cut(trimmed, kExportStemChars, kExportStemBytes));
    strip_trailing_dots_and_space(stem);
    if (stem.empty()) return std::string(kDefaultExportStem);
    if (const std::size_t device = device_name_length(stem); device != 0) {
        // The mark goes right behind the device name, so "con.txt" becomes "con-.txt" and is no
        // longer reserved.
        stem.insert(device, "-");
        // Cut again when the mark took it past the caps; the mark itself stays.
        stem = std::string(cut(stem, kExportStemChars, kExportStemBytes));
        strip_trailing_dots_and_space(stem);
    }
    return stem;
}

// The MIME type must equal a table entry exactly, case included; without a match the source type
// decides, and the result may be empty.
std::string_view export_extension(std::optional<std::string_view> mime_type, SourceType type) {
    if (mime_type) {
        for (const auto& [mime, extension] : kExtensions) {
            if (*mime_type == mime) return extension;
        }
    }
    if (type == SourceType::Screenshot) return "png";
    if (type == SourceType::VoiceNote) return "wav";
    return {};
}

std::string export_file_name(std::optional<std::string_view> title,
                             std::optional<std::string_view> mime_type, SourceType type,
                             std::string_view fallback, std::unordered_set<std::string>& used) {
    // The fallback replaces a missing or blank title only. A title that cleaning reduces to
    // nothing gets the default stem instead.
    const bool blank = !title || utf8::trim(*title).empty();
    const std::string stem = export_file_stem(blank ? fallback : *title);

    std::string_view name = stem;
    std::string_view extension;
    const std::size_t dot = stem.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        const std::string_view tail = std::string_view(stem).substr(dot + 1);
        // An ending of one to five ASCII letters or digits counts as the title's own extension and
        // wins over the MIME type: "notes.md" keeps "md" even for text/plain.
        bool own = !tail.empty() && tail.size() <= 5;
        for (char c : tail) own = own && is_ascii_alnum(c);
        if (own) {
            name = std::string_view(stem).substr(0, dot);
            extension = tail;
        }
    }
    if (extension.empty()) extension = export_extension(mime_type, type);

    auto candidate_for = [&](int64_t number) {
        std::string candidate(name);
        // The number goes before the extension: "photo.png", then "photo 2.png".
        if (number > 1) candidate += cat(" ", number);
        if (!extension.empty()) candidate += cat(".", extension);
        return candidate;
    };
    for (int64_t number = 1;; ++number) {
        std::string candidate = candidate_for(number);
        // The insert both tests and reserves the name. The folded form is what is stored, so names
        // differing only in case collide, while the returned name keeps its case.
        if (used.insert(file_name_fold(candidate)).second) return candidate;
    }
}

// The time is given in UTC with no zone shown: 0 gives "1970-01-01 00:00:00" and -1 gives
// "1969-12-31 23:59:59".
std::string format_export_time(int64_t ms) {
    const int64_t seconds = floor_div(ms, 1000);
    const int64_t days = floor_div(seconds, 86400);
    const int64_t rest = seconds - days * 86400;

    // Proleptic Gregorian date from a day count (Howard Hinnant's civil_from_days).
    const int64_t z = days + 719468;
    // 400 Gregorian years have 146097 days. Day 0 of the shifted count is 1 March of year 0, so a
    // leap day falls at the end of its year.
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // `mp` counts months from March. For the epoch `doy` is 306 and `mp` 10, hence month 1, and
    // the year goes up by one because January and February belong to the next calendar year.
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return buffer;
}

std::string csv_cell(std::string_view text) {
    std::string cell;
    // Spreadsheets may run a cell starting with one of these as a formula; the apostrophe makes it
    // text. Plain negative numbers are marked too: "-5" becomes "'-5".
    if (!text.empty() && (text[0] == '+' || text[0] == '-' || text[0] == '=' || text[0] == '@' ||
                          text[0] == '\t' || text[0] == '\r')) {
        cell += '\'';
    }
    cell += text;
    // Checked after the apostrophe is added, so a cell can get both. Inner quotes are doubled: say
    // "hi" becomes "say ""hi""".
    if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
    std::string quoted = "\"";
    for (char c : cell) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

}  // namespace fennu::core
