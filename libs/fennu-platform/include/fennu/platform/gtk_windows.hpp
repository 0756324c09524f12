#pragma once
// Window work of the platform layer on GTK: floating panels, the file preview and printing a web
// view to PDF. Everything here runs on the main (GTK) thread only; called elsewhere it refuses.

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace fennu::platform {

// True on the process's main thread, where GTK runs.
bool is_main_thread();

// Makes an existing window a floating panel: above other windows, out of the task bar and pager,
// a utility window that takes the keyboard. Doing it again changes nothing. False (and the widget
// left as it was) for a widget that is not a window, or off the main thread.
bool make_quick_search_panel(GtkWidget* widget);

// What the preview shows: a file reached through its bookmark, or a path the application can
// read itself (such as a temporary decrypted copy).
struct PreviewBookmark {
    std::vector<uint8_t> bytes;
};
using PreviewItem = std::variant<PreviewBookmark, std::string>;

// Shows the item in the preview window, replacing the one shown before (whose on-close action
// then runs). `on_close` runs exactly once per item: when its preview ends, or at once when it
// cannot be shown (and then the result is false).
bool show_preview(GtkWidget* main_window, const PreviewItem& item, std::function<void()> on_close);

// Hides the preview and ends its item. Does nothing when no preview was ever shown.
void close_preview();

// The preview window, or null before the first preview.
GtkWindow* preview_window();

// A key press in the preview closes it: Ctrl+Y, Ctrl+W, or Space or Escape with no modifier;
// Ctrl+Q quits through the application's "quit" action. They are matched as menu keys are (Caps
// Lock aside, by the key's place on a layout without Latin letters).

// Paper in points: its size and the margins the print applies on each side.
struct PaperLayout {
    double width = 0;
    double height = 0;
    double top_bottom = 0;
    double left_right = 0;
};
inline constexpr PaperLayout kBriefPaper{595, 842, 56, 56};
inline constexpr PaperLayout kSlidesPaper{720, 405, 36, 48};

// Prints the page shown in `view` to a PDF file at `path`, on the given paper (the printer's
// default without one). `done` runs exactly once, on the main thread, with whether the file was
// written.
void print_to_pdf(WebKitWebView* view, const std::string& path, std::function<void(bool)> done,
                  std::optional<PaperLayout> paper = std::nullopt);

}  // namespace fennu::platform
