#pragma once
// Crash reports that stay on the machine: one scrubbed JSON file per fatal failure or page error
// in the library folder's "Crash Reports", at most 20 kept, written only while the user's switch
// is on. This build names no endpoint, so reports are never sent.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/base/clock.hpp"
#include "fennu/base/random.hpp"

namespace fennu::desktop::app {

inline constexpr std::string_view kCrashFolderName = "Crash Reports";
inline constexpr std::string_view kCrashSetting = "diagnostics.crash_reports";
inline constexpr std::size_t kCrashReportsKept = 20;
inline constexpr int kPageErrorsPerRun = 3;
// The endpoint compiled into this build: none.
inline constexpr std::string_view kCrashEndpoint = "";

// Built with nlohmann's sorted objects, so members are written in ascending order of names.
using CrashEvent = nlohmann::json;

// A report's event. A random source that fails is itself a fatal failure.
CrashEvent crash_event(std::string_view type, std::string_view value, nlohmann::json frames,
                       const std::optional<std::string>& thread, std::string_view level,
                       base::RandomSource& random = base::system_random(),
                       const base::Clock& clock = base::system_clock());

// The report files of the folder (names with the extension "json"), oldest first.
std::vector<std::filesystem::path> list_crash_reports(const std::filesystem::path& folder);
// Removes the oldest until at most 20 are left; failures are ignored.
void prune_crash_reports(const std::filesystem::path& folder);
// Writes the event as "<seconds>-<event id>.json" (0600, written new then renamed into place),
// then prunes; every failure is silent.
void write_crash_report(const std::filesystem::path& folder, const CrashEvent& event,
                        const base::Clock& clock = base::system_clock());

struct CrashEndpoint {
    std::string key;
    std::string host;
    std::string project;
    bool operator==(const CrashEndpoint&) const = default;
};
// "https://<key>@<host>/<project>", each part of its own characters; otherwise none.
std::optional<CrashEndpoint> parse_crash_endpoint(std::string_view text);

// Where and whether reports are written: one per process, read by the fatal-failure hooks.
class CrashReports {
  public:
    // Set-up, once: the folder and the user's switch.
    void configure(std::optional<std::filesystem::path> folder, bool on);
    bool on() const { return on_.load(); }
    void set_on(bool on) { on_.store(on); }
    std::optional<std::filesystem::path> folder() const;

    // A fatal failure on the calling thread: its scrubbed message and place, when switched on.
    void record_fatal(std::string_view type, std::string_view message,
                      const std::optional<std::source_location>& where);

    // The crash_reports answer: {enabled, canSend, reports: [{at, sent, text}] newest first}.
    nlohmann::ordered_json listing() const;
    // A page's uncaught error, at most three per run counted while switched on.
    void report_page_error(std::string_view name, std::string_view stack);
    // Deletes every report not yet sent (on switching off).
    void remove_unsent() const;

  private:
    std::atomic<bool> on_{false};
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> folder_;
    std::atomic<int> page_errors_{0};
};

// The process's one instance.
CrashReports& crash_reports();

// Installs (once) the panic hook, the terminate handler and the fatal-signal handlers that write
// a report through crash_reports(); each then calls on what was installed before it. Prepares the
// signal report for the folder and switch as they are now.
void install_crash_capture();
// Makes the report a fatal signal writes, in advance: a signal handler may only write it. Called
// by install_crash_capture and whenever the folder or the switch changes.
void prepare_signal_report();

// --- sending, for a build that names an endpoint ---------------------------------------------

class CrashTransport {
  public:
    virtual ~CrashTransport() = default;
    // POSTs the body; the response status, or a transport failure's text.
    virtual std::expected<int, std::string> post(
        const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
        const std::string& body) = 0;
};

inline constexpr int kSendAttempts = 5;

// One sender run: after `wait`, each unsent report (at most five) is posted as an envelope and
// renamed ".sent.json" when accepted; the first refusal or failure ends the run.
void send_crash_reports(const CrashEndpoint& endpoint, const std::filesystem::path& folder,
                        CrashTransport& transport, const std::function<bool()>& still_on,
                        const std::function<void()>& wait);

}  // namespace fennu::desktop::app
