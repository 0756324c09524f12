// A window of the application as the user meets it on the X server, found by its role:
//   window close <role>                 asks the window manager to close it, as a task bar or
//                                       Alt+F4 does (_NET_CLOSE_WINDOW);
//   window frames <role> <folder> <n>   waits until it maps on the screen, then takes pictures
//                                       of its place, the first at once, until n have shown
//                                       something other than what the screen held there just
//                                       before: <folder>/before.ppm, <folder>/frame-<i>.ppm, and
//                                       a line each, "<i> <ms since the map> <distinct colours>
//                                       <1 when it shows what was there before, else 0>".
// A window mapped off every screen is not yet met: it counts once it maps where it can be seen.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

struct Found {
    ::Window id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

bool has_role(Display* display, ::Window window, const std::string& role) {
    XTextProperty text{};
    const Atom atom = XInternAtom(display, "WM_WINDOW_ROLE", False);
    if (!XGetTextProperty(display, window, &text, atom) || !text.value) return false;
    const bool same = std::string(reinterpret_cast<const char*>(text.value), text.nitems) == role;
    XFree(text.value);
    return same;
}

// The viewable window of that role, at its place on the root; none when there is none or it lies
// outside the screen.
std::optional<Found> find(Display* display, ::Window under, const std::string& role, int depth) {
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (depth > 3 || !XQueryTree(display, under, &root, &parent, &children, &count)) return {};
    std::optional<Found> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        const ::Window child = children[i];
        if (has_role(display, child, role)) {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(display, child, &a) || a.map_state != IsViewable) continue;
            int x = 0;
            int y = 0;
            ::Window ignored = 0;
            XTranslateCoordinates(display, child, root, 0, 0, &x, &y, &ignored);
            const Screen* screen = DefaultScreenOfDisplay(display);
            if (x < 0 || y < 0 || x + a.width > screen->width || y + a.height > screen->height)
                continue;
            found = Found{child, x, y, a.width, a.height};
        } else {
            found = find(display, child, role, depth + 1);
        }
    }
    if (children) XFree(children);
    return found;
}

int close_window(Display* display, const std::string& role) {
    const auto found = find(display, DefaultRootWindow(display), role, 0);
    if (!found) {
        std::fprintf(stderr, "window: no %s window is shown\n", role.c_str());
        return 1;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = found->id;
    event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // from a pager or task bar: the user's own request
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display, False);
    return 0;
}

// The picture's pixels as RGB bytes, and how many colours it has.
std::vector<unsigned char> rgb_of(XImage* image, int left, int top, int width, int height,
                                  std::size_t* colour_count) {
    std::vector<unsigned char> rgb;
    rgb.reserve(std::size_t(width) * height * 3);
    std::unordered_set<unsigned long> colours;
    for (int y = top; y < top + height; ++y)
        for (int x = left; x < left + width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            colours.insert(pixel);
            rgb.push_back(static_cast<unsigned char>((pixel & image->red_mask) >> 16));
            rgb.push_back(static_cast<unsigned char>((pixel & image->green_mask) >> 8));
            rgb.push_back(static_cast<unsigned char>(pixel & image->blue_mask));
        }
    if (colour_count) *colour_count = colours.size();
    return rgb;
}

bool write_ppm(const std::string& path, int width, int height,
               const std::vector<unsigned char>& rgb) {
    FILE* out = std::fopen(path.c_str(), "wbe");
    if (!out) return false;
    std::fprintf(out, "P6\n%d %d\n255\n", width, height);
    std::fwrite(rgb.data(), 1, rgb.size(), out);
    return std::fclose(out) == 0;
}

int frames(Display* display, const std::string& role, const std::string& folder, int count) {
    const ::Window root = DefaultRootWindow(display);
    const Screen* screen = DefaultScreenOfDisplay(display);
    // The whole screen as it was at the last look before the window mapped.
    XImage* before = nullptr;
    std::optional<Found> found;
    while (!(found = find(display, root, role, 0))) {
        if (before) XDestroyImage(before);
        before = XGetImage(display, root, 0, 0, screen->width, screen->height, AllPlanes, ZPixmap);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto mapped = std::chrono::steady_clock::now();
    if (!before) {
        std::fprintf(stderr, "window: the screen could not be taken before the window mapped\n");
        return 1;
    }
    const auto under = rgb_of(before, found->x, found->y, found->width, found->height, nullptr);
    XDestroyImage(before);
    if (!write_ppm(folder + "/before.ppm", found->width, found->height, under)) return 1;
    for (int i = 0, changed = 0; changed < count; ++i) {
        XImage* image = XGetImage(display, root, found->x, found->y, found->width, found->height,
                                  AllPlanes, ZPixmap);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - mapped)
                .count();
        if (!image) {
            std::fprintf(stderr, "window: the picture could not be taken\n");
            return 1;
        }
        std::size_t colours = 0;
        const auto rgb = rgb_of(image, 0, 0, found->width, found->height, &colours);
        XDestroyImage(image);
        const bool same = rgb == under;
        if (!same) ++changed;
        if (!write_ppm(folder + "/frame-" + std::to_string(i) + ".ppm", found->width, found->height,
                       rgb))
            return 1;
        std::printf("%d %.1f %zu %d\n", i, ms, colours, same ? 1 : 0);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "window: no X display\n");
        return 1;
    }
    int status = 2;
    if (argc == 3 && std::strcmp(argv[1], "close") == 0)
        status = close_window(display, argv[2]);
    else if (argc == 5 && std::strcmp(argv[1], "frames") == 0)
        status = frames(display, argv[2], argv[3], std::atoi(argv[4]));
    else
        std::fprintf(stderr, "usage: window close <role> | window frames <role> <folder> <n>\n");
    XCloseDisplay(display);
    return status;
}
