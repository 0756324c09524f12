#include "fennu/core/export_names.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include "fennu/base/strcat.hpp"
#include "fennu/base/unicode_case.hpp"
#include "fennu/base/utf8.hpp"

namespace fennu::core {

using base::cat;
using base::lower_case;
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

int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::string export_file_stem(std::optional<std::string_view> title) {
    std::string_view segment = title.value_or("");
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

    std::size_t end = 0;
    for (std::size_t chars = 0; end < trimmed.size() && chars < kExportStemChars; ++chars) {
        std::size_t next = end;
        utf8::next(trimmed, next);
        if (next > kExportStemBytes) break;
        end = next;
    }
    if (end == 0) return std::string(kDefaultExportStem);
    return std::string(trimmed.substr(0, end));
}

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
    const bool blank = !title || utf8::trim(*title).empty();
    const std::string stem = export_file_stem(blank ? fallback : *title);

    std::string_view name = stem;
    std::string_view extension;
    const std::size_t dot = stem.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        const std::string_view tail = std::string_view(stem).substr(dot + 1);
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
        if (number > 1) candidate += cat(" ", number);
        if (!extension.empty()) candidate += cat(".", extension);
        return candidate;
    };
    for (int64_t number = 1;; ++number) {
        std::string candidate = candidate_for(number);
        if (used.insert(lower_case(candidate)).second) return candidate;
    }
}

std::string format_export_time(int64_t ms) {
    const int64_t seconds = floor_div(ms, 1000);
    const int64_t days = floor_div(seconds, 86400);
    const int64_t rest = seconds - days * 86400;

    // Proleptic Gregorian date from a day count (Howard Hinnant's civil_from_days).
    const int64_t z = days + 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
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
    if (!text.empty() && (text[0] == '+' || text[0] == '-' || text[0] == '=' || text[0] == '@' ||
                          text[0] == '\t' || text[0] == '\r')) {
        cell += '\'';
    }
    cell += text;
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
