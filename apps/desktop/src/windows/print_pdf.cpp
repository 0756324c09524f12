/*
 * Prints HTML to a PDF through an off-screen WebKit view, for a caller that waits on a worker
 * thread. Each touch of the view is a short `step` posted to the main thread: open and load, poll
 * until loading ends, start the print. The result is then awaited through a `Report`. A step or
 * report can arrive after the caller gave up, so what they use is held by shared pointers. Output
 * goes to a hidden part file that takes the real name only after a successful print.
 */
#include "windows/print_pdf.hpp"

#include <gtk/gtk.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "fennu/base/os_error_text.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::windows {

namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<void, std::string>;

constexpr std::string_view kLogTarget = "fennu_desktop_lib::made_docs";

// Gives each call its own label, so two prints to the same path never share a part file; atomic
// because callers may be on different threads.
std::atomic<uint64_t> print_counter{1};

// One call's off-screen window; touched on the main thread only.
struct PrintWindow {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;

    // Destroying the window takes the view inside it along. Clearing both fields makes a second
    // close do nothing and lets later steps see that the view is gone.
    void close() {
        if (window) gtk_widget_destroy(window);
        window = nullptr;
        view = nullptr;
    }
};

// The print operation's one report, which may come after the caller stopped waiting.
struct Report {
    std::promise<bool> promise;
    std::once_flag once;
    // A second `set_value` on a promise throws, so reports after the first are dropped.
    void send(bool ok) {
        std::call_once(once, [&] { promise.set_value(ok); });
    }
};

class Printer {
  public:
    Printer(runtime::Runtime& runtime, app::PrintLimits limits)
        : runtime_(runtime), limits_(limits) {}

    Outcome print(std::string html, const app::PaperLayout& paper, const fs::path& path) {
        // Shared with the main-thread step, which may run after this call gave up on it.
        std::shared_ptr<std::string> page(new std::string(std::move(html)), [](std::string* s) {
            sodium_memzero(s->data(), s->size());
            delete s;
        });
        // On the main thread `step` would wait for the very thread it blocks. The text is already
        // in `page`, so these early refusals wipe it too.
        if (runtime::on_main_thread()) return std::unexpected("called on the main thread");
        const std::string target = path.string();
        // A NUL would cut the path short in C calls, and a path such as "out/" has no file name to
        // build the part file from.
        if (target.empty() || target.find('\0') != std::string::npos || !path.has_filename())
            return std::unexpected("bad file location");
        const std::string label = "pdf-print-" + std::to_string(print_counter.fetch_add(1));
        // For "out/a.pdf" on the first call this is "out/.a.pdf.pdf-print-1.part". Staying in the
        // target's folder keeps the final rename within one directory.
        const fs::path part =
            path.parent_path() / ("." + path.filename().string() + "." + label + ".part");
        auto window = std::make_shared<PrintWindow>();

        // Made and loaded in one step: the page is given as text, so no blank page comes first.
        auto opened = step([window, page, paper]() mutable -> Outcome {
            window->window = gtk_offscreen_window_new();
            gtk_window_set_default_size(GTK_WINDOW(window->window), static_cast<int>(paper.width),
                                        static_cast<int>(paper.height));
            window->view = WEBKIT_WEB_VIEW(webkit_web_view_new());
            gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
            gtk_widget_show_all(window->window);
            webkit_web_view_load_html(window->view, page->c_str(), nullptr);
            page.reset();
            return {};
        });
        // The way out once a window may exist, except for a print that runs late. The close is
        // posted, not awaited, and a missing part file is no error.
        auto finish = [&](Outcome outcome) {
            runtime_.on_main([window] { window->close(); });
            if (!outcome) {
                std::error_code ignored;
                fs::remove(part, ignored);
            }
            return outcome;
        };
        if (!opened) return finish(opened);

        const auto load_started = std::chrono::steady_clock::now();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Shared and new each round, so a poll that answers late writes to live memory and not
            // into a later round.
            auto loading = std::make_shared<std::atomic<bool>>(true);
            auto polled = step([window, loading]() -> Outcome {
                if (!window->view) return std::unexpected("no web view in the window");
                loading->store(webkit_web_view_is_loading(window->view));
                return {};
            });
            if (!polled) return finish(polled);
            if (!loading->load()) break;
            // Checked after the poll, so a page that finished just past the limit still counts as
            // loaded.
            if (std::chrono::steady_clock::now() - load_started > limits_.load)
                return finish(std::unexpected("the page did not load"));
        }

        auto report = std::make_shared<Report>();
        auto reported = report->promise.get_future();
        // Success here means only that printing has started; the result comes through `report`.
        auto started = step([window, report, part, paper]() -> Outcome {
            if (!window->view) return std::unexpected("no web view in the window");
            platform::print_to_pdf(
                window->view, part.string(), [report](bool ok) { report->send(ok); }, paper);
            return {};
        });
        if (!started) return finish(started);

        if (reported.wait_for(limits_.print) != std::future_status::ready) {
            // The window stays until the report comes or the late limit passes; then the file
            // it may have written goes too.
            runtime_.start_worker(
                label, [this, window, part, reported = std::move(reported)](std::stop_token) {
                    (void)reported.wait_for(limits_.late);
                    // The wait's result is ignored: the caller has already been told of a failure,
                    // so even a complete file is removed.
                    runtime_.on_main([window] { window->close(); });
                    std::error_code ignored;
                    fs::remove(part, ignored);
                });
            // Not through `finish`, which would close the window under a print still running.
            return std::unexpected("the PDF was not written in time");
        }
        if (!reported.get()) return finish(std::unexpected("the system could not write the PDF"));
        std::error_code error;
        // Replaces an existing file in one step, so a failed print leaves the earlier PDF as it
        // was.
        fs::rename(part, path, error);
        if (error)
            return finish(std::unexpected("could not move the PDF: " + base::os_error_text(error)));
        return finish({});
    }

  private:
    // Runs `work` on the main thread and waits for its answer, at most the step limit.
    template <typename F>
    Outcome step(F work) {
        // A timeout does not cancel the work: it may still run later and needs a live promise to
        // answer into. For the same reason `work` must own or share what it touches, never refer
        // to the caller's locals.
        auto answer = std::make_shared<std::promise<Outcome>>();
        auto future = answer->get_future();
        runtime_.on_main([answer, work = std::move(work)]() mutable { answer->set_value(work()); });
        if (future.wait_for(limits_.step) != std::future_status::ready)
            return std::unexpected("the main thread did not answer");
        try {
            return future.get();
        } catch (const std::future_error&) {
            // Dropped unrun: the event loop has ended, which is the shell's whole answer.
            return std::unexpected("main thread unavailable: the event loop has ended");
        }
    }

    runtime::Runtime& runtime_;
    app::PrintLimits limits_;
};

}  // namespace

// Copies of the returned function share one `Printer`, which keeps no state between calls.
// Failures are logged here and still returned to the caller.
app::PdfPrinter make_pdf_printer(runtime::Runtime& runtime, app::PrintLimits limits) {
    auto printer = std::make_shared<Printer>(runtime, limits);
    return [printer](std::string html, const app::PaperLayout& paper, const fs::path& path) {
        auto outcome = printer->print(std::move(html), paper, path);
        if (!outcome) log::warn(kLogTarget, "could not print to PDF", {{"error", outcome.error()}});
        return outcome;
    };
}

}  // namespace fennu::desktop::windows
