#include "start/crash_reports.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fennu/base/durable_file.hpp"
#include "fennu/base/env.hpp"
#include "fennu/base/hex.hpp"
#include "fennu/base/panic.hpp"
#include "start/crash_scrub.hpp"

namespace fennu::desktop::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRelease = "fennu@1.2.5";
constexpr std::string_view kSentSuffix = ".sent.json";
constexpr std::size_t kStackMax = 8000;
constexpr std::size_t kPageFramesMax = 20;

std::string new_event_id(base::RandomSource& random) {
    std::array<uint8_t, 16> bytes{};
    // No identifier means no report at all: a fatal failure of its own.
    if (!random.fill(bytes)) std::abort();
    bytes[6] = (bytes[6] & 0x0F) | 0x40;
    bytes[8] = (bytes[8] & 0x3F) | 0x80;
    return base::to_hex_lower(bytes);
}

int64_t seconds_now(const base::Clock& clock) {
    return std::max<int64_t>(0, clock.now_ms() / 1000);
}

bool is_sent(const fs::path& path) {
    return path.string().ends_with(kSentSuffix);
}

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

bool is_name_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Characters counted as Unicode scalars; a cut lands on a character boundary.
std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(0, i);
}

nlohmann::json page_frames(std::string_view stack) {
    nlohmann::json frames = nlohmann::json::array();
    const std::string_view cut = first_chars(stack, kStackMax);
    std::string token;
    auto take = [&] {
        std::string_view t = token;
        if (const auto at = t.find("/assets/"); at != std::string_view::npos) t = t.substr(at + 1);
        const bool fits = !t.empty() &&
                          std::all_of(t.begin(), t.end(),
                                      [](char c) {
                                          return is_name_char(c) || c == '-' || c == '.' ||
                                                 c == '/' || c == ':' || c == '_';
                                      }) &&
                          t.back() >= '0' && t.back() <= '9';
        if (fits && frames.size() < kPageFramesMax)
            frames.push_back({{"filename", std::string(t)}, {"in_app", true}});
        token.clear();
    };
    for (std::size_t i = 0; i < cut.size(); ++i) {
        const auto c = static_cast<unsigned char>(cut[i]);
        // Separators: white space (the multi-byte ones included), "(", ")" and "@".
        bool separator = c == ' ' || (c >= 0x09 && c <= 0x0D) || c == '(' || c == ')' || c == '@';
        std::size_t skip = 0;
        if (c == 0xC2 && i + 1 < cut.size() &&
            (static_cast<unsigned char>(cut[i + 1]) == 0x85 ||
             static_cast<unsigned char>(cut[i + 1]) == 0xA0)) {
            separator = true;
            skip = 1;
        } else if ((c == 0xE2 || c == 0xE3 || c == 0xE1) && i + 2 < cut.size()) {
            const std::string_view three = cut.substr(i, 3);
            static constexpr std::string_view kSpaces[] = {
                "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
                "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
            if (std::find(std::begin(kSpaces), std::end(kSpaces), three) != std::end(kSpaces)) {
                separator = true;
                skip = 2;
            }
        }
        if (separator) {
            if (!token.empty()) take();
            i += skip;
        } else {
            token += static_cast<char>(c);
        }
    }
    if (!token.empty()) take();
    return frames;
}

}  // namespace

CrashEvent crash_event(std::string_view type, std::string_view value, nlohmann::json frames,
                       const std::optional<std::string>& thread, std::string_view level,
                       base::RandomSource& random, const base::Clock& clock) {
    CrashEvent event;
    event["event_id"] = new_event_id(random);
    event["timestamp"] = seconds_now(clock);
    event["platform"] = "native";
    event["level"] = level;
    event["release"] = kRelease;
    event["environment"] = "production";
    event["exception"]["values"] = nlohmann::json::array(
        {{{"type", type}, {"value", value}, {"stacktrace", {{"frames", std::move(frames)}}}}});
    event["tags"]["thread"] = thread.value_or("unnamed");
    event["contexts"]["os"]["name"] = "Linux";
    event["contexts"]["device"]["arch"] = "x86_64";
    return event;
}

std::vector<fs::path> list_crash_reports(const fs::path& folder) {
    std::vector<fs::path> reports;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return reports;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        if (path.extension() == ".json") reports.push_back(path);
    }
    std::sort(reports.begin(), reports.end());
    return reports;
}

void prune_crash_reports(const fs::path& folder) {
    const auto reports = list_crash_reports(folder);
    if (reports.size() <= kCrashReportsKept) return;
    for (std::size_t i = 0; i < reports.size() - kCrashReportsKept; ++i) {
        std::error_code ec;
        fs::remove(reports[i], ec);
    }
}

void write_crash_report(const fs::path& folder, const CrashEvent& event, const base::Clock& clock) {
    const auto id = event.find("event_id");
    const std::string name =
        std::to_string(seconds_now(clock)) + "-" +
        (id != event.end() && id->is_string() ? id->get<std::string>() : std::string("report")) +
        ".json";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec && ::chmod(folder.c_str(), 0700) == 0) {
        const std::string text =
            event.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        auto file =
            base::DurableFile::replace(base::Env::real(), folder / name, "write crash report");
        if (file &&
            file->write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())))
            (void)file->commit();
    }
    prune_crash_reports(folder);
}

std::optional<CrashEndpoint> parse_crash_endpoint(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto start = text.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return std::nullopt;
    text = text.substr(start, text.find_last_not_of(kSpace) - start + 1);
    constexpr std::string_view kScheme = "https://";
    if (!text.starts_with(kScheme)) return std::nullopt;
    text.remove_prefix(kScheme.size());
    const auto at = text.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view key = text.substr(0, at);
    const std::string_view rest = text.substr(at + 1);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    const std::string_view project = rest.substr(slash + 1);
    auto all = [](std::string_view s, auto ok) {
        return !s.empty() && std::all_of(s.begin(), s.end(), ok);
    };
    if (!all(key, is_name_char) || !all(project, is_name_char) ||
        !all(host, [](char c) { return is_name_char(c) || c == '-' || c == '.'; }))
        return std::nullopt;
    return CrashEndpoint{std::string(key), std::string(host), std::string(project)};
}

void CrashReports::configure(std::optional<fs::path> folder, bool on) {
    {
        std::lock_guard lock(mutex_);
        folder_ = std::move(folder);
    }
    on_.store(on);
}

std::optional<fs::path> CrashReports::folder() const {
    std::lock_guard lock(mutex_);
    return folder_;
}

void CrashReports::record_fatal(std::string_view type, std::string_view message,
                                const std::optional<std::source_location>& where) {
    if (!on()) return;
    const auto folder = this->folder();
    if (!folder) return;
    nlohmann::json frames = nlohmann::json::array();
    if (where)
        frames.push_back({{"filename", report_filename(where->file_name())},
                          {"lineno", where->line()},
                          {"in_app", true}});
    write_crash_report(*folder, crash_event(type, scrub_message(message), std::move(frames),
                                            base::current_thread_name(), "fatal"));
}

nlohmann::ordered_json CrashReports::listing() const {
    nlohmann::ordered_json reports = nlohmann::ordered_json::array();
    if (const auto folder = this->folder()) {
        const auto paths = list_crash_reports(*folder);
        for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
            auto text = read_text(*it);
            if (!text) continue;
            const auto event = nlohmann::json::parse(*text, nullptr, false);
            if (event.is_discarded() || !event.is_object()) continue;
            const auto ts = event.find("timestamp");
            if (ts == event.end() || !ts->is_number_integer()) continue;
            if (!ts->is_number_unsigned() && ts->get<int64_t>() < 0) continue;
            nlohmann::ordered_json item;
            item["at"] = ts->get<int64_t>() * 1000;
            item["sent"] = is_sent(*it);
            item["text"] = std::move(*text);
            reports.push_back(std::move(item));
        }
    }
    nlohmann::ordered_json state;
    state["enabled"] = on();
    state["canSend"] = parse_crash_endpoint(kCrashEndpoint).has_value();
    state["reports"] = std::move(reports);
    return state;
}

void CrashReports::report_page_error(std::string_view name, std::string_view stack) {
    if (!on()) return;
    if (page_errors_.fetch_add(1) >= kPageErrorsPerRun) return;
    const auto folder = this->folder();
    if (!folder) return;
    const bool plain =
        !name.empty() && name.size() <= 40 && std::all_of(name.begin(), name.end(), is_name_char);
    write_crash_report(*folder, crash_event(plain ? name : "Error", "", page_frames(stack),
                                            std::string("window"), "error"));
}

void CrashReports::remove_unsent() const {
    const auto folder = this->folder();
    if (!folder) return;
    for (const fs::path& path : list_crash_reports(*folder)) {
        if (is_sent(path)) continue;
        std::error_code ec;
        fs::remove(path, ec);
    }
}

CrashReports& crash_reports() {
    static CrashReports reports;
    return reports;
}

void send_crash_reports(const CrashEndpoint& endpoint, const fs::path& folder,
                        CrashTransport& transport, const std::function<bool()>& still_on,
                        const std::function<void()>& wait) {
    wait();
    int attempts = kSendAttempts;
    const std::string url = "https://" + endpoint.host + "/api/" + endpoint.project + "/envelope/";
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"content-type", "application/x-sentry-envelope"},
        {"x-sentry-auth",
         "Sentry sentry_version=7, sentry_key=" + endpoint.key + ", sentry_client=fennu/1.2.5"}};
    for (const fs::path& path : list_crash_reports(folder)) {
        if (is_sent(path)) continue;
        if (attempts == 0) return;
        --attempts;
        if (!still_on()) return;
        auto text = read_text(path);
        if (!text) continue;
        const auto event = nlohmann::json::parse(*text, nullptr, false);
        if (event.is_discarded()) {
            std::error_code ec;
            fs::remove(path, ec);  // never sendable
            continue;
        }
        nlohmann::json head;
        const auto id = event.is_object() ? event.find("event_id") : event.end();
        head["event_id"] = id != event.end() && id->is_string() ? *id : nlohmann::json(nullptr);
        const std::string envelope =
            head.dump() + "\n" + nlohmann::json{{"type", "event"}}.dump() + "\n" +
            event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        auto status = transport.post(url, headers, envelope);
        if (!status || *status < 200 || *status > 299) return;
        fs::path sent = path;
        sent.replace_extension("sent.json");
        std::error_code ec;
        fs::rename(path, sent, ec);
    }
}

}  // namespace fennu::desktop::app
