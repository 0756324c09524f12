// Screen capture on X11 through XCB, whose errors are values: a window that goes away while it is
// being read cannot end the process, and nothing process-wide (such as Xlib's error handler) is
// changed under a toolkit that shares the process. The server is grabbed for each capture, so the
// window list and the pixels are one consistent moment, and a window cannot appear in the picture
// without being seen in the list (and so masked when it must be).

#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "capture_geometry.hpp"
#include "fennu/platform/screen_capture.hpp"
#include "glib_util.hpp"
#include "picture.hpp"

namespace fennu::platform {

namespace {

// XCB hands out replies allocated with malloc, so they must go back through free, not delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Owns one connection to the X server and, while it is held, the server grab. A failed connect
// leaves screen_ null and ok() false, so callers must check ok() before using get() or screen().
// Copying is forbidden because two owners would disconnect twice.
class Connection {
  public:
    explicit Connection(const std::string& name) {
        const char* display = name.empty() ? std::getenv("DISPLAY") : name.c_str();
        if (!display || !*display) return;
        int screen_number = 0;
        conn_ = xcb_connect(display, &screen_number);
        // xcb_connect returns an object even when it fails; it stays in conn_ so that the
        // destructor still releases it.
        if (xcb_connection_has_error(conn_)) return;
        auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
        // Steps to the screen the display name selects: ":0.1" gives screen_number 1, so one step.
        // If the server has fewer screens, rem reaches 0 and screen_ stays null.
        for (int i = 0; it.rem && i < screen_number; ++i) xcb_screen_next(&it);
        if (it.rem) screen_ = it.data;
    }
    ~Connection() {
        // Reached with the grab still held when a capture returns early, for example when the
        // window list cannot be read.
        if (grabbed_) {
            xcb_ungrab_server(conn_);
            xcb_flush(conn_);
        }
        if (conn_) xcb_disconnect(conn_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return conn_ && screen_ && !xcb_connection_has_error(conn_); }
    xcb_connection_t* get() const { return conn_; }
    xcb_screen_t* screen() const { return screen_; }
    void grab() {
        // This only queues the request. The server handles one connection's requests in order, so
        // each query made after it runs under the grab.
        xcb_grab_server(conn_);
        grabbed_ = true;
    }
    // Lets other clients run again: everything after the pixels arrive needs no grab.
    void ungrab() {
        // Makes a second call harmless, and the cleared flag keeps the destructor from ungrabbing
        // again.
        if (!grabbed_) return;
        xcb_ungrab_server(conn_);
        // Without the flush the ungrab could sit in XCB's buffer while the picture is painted and
        // encoded, with other clients frozen all that time.
        xcb_flush(conn_);
        grabbed_ = false;
    }

  private:
    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    bool grabbed_ = false;
};

struct Atoms {
    xcb_atom_t wm_state, utf8_string, net_wm_name, net_wm_pid, gtk_application_id, kde_desktop_file,
        window_type, type_normal, type_dialog, type_utility, type_toolbar, net_wm_state,
        state_hidden;

    // Sends all the requests before reading any reply, so the names cost about one round trip
    // instead of one each. names and slots are matched by index: a new atom must go in the same
    // place in both.
    explicit Atoms(xcb_connection_t* c) {
        const char* names[] = {"WM_STATE",
                               "UTF8_STRING",
                               "_NET_WM_NAME",
                               "_NET_WM_PID",
                               "_GTK_APPLICATION_ID",
                               "_KDE_NET_WM_DESKTOP_FILE",
                               "_NET_WM_WINDOW_TYPE",
                               "_NET_WM_WINDOW_TYPE_NORMAL",
                               "_NET_WM_WINDOW_TYPE_DIALOG",
                               "_NET_WM_WINDOW_TYPE_UTILITY",
                               "_NET_WM_WINDOW_TYPE_TOOLBAR",
                               "_NET_WM_STATE",
                               "_NET_WM_STATE_HIDDEN"};
        xcb_atom_t* slots[] = {&wm_state,           &utf8_string,      &net_wm_name,  &net_wm_pid,
                               &gtk_application_id, &kde_desktop_file, &window_type,  &type_normal,
                               &type_dialog,        &type_utility,     &type_toolbar, &net_wm_state,
                               &state_hidden};
        xcb_intern_atom_cookie_t cookies[std::size(names)];
        for (size_t i = 0; i < std::size(names); ++i)
            cookies[i] =
                xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
        for (size_t i = 0; i < std::size(names); ++i) {
            // A failed lookup becomes XCB_ATOM_NONE, which read_property answers with an empty
            // Property, as if the window did not have it.
            Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookies[i], nullptr));
            *slots[i] = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
        }
    }
};

struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    uint8_t format = 0;
    std::string bytes;
};

// Reads a property of any type. A missing property and a failed request look the same to callers:
// type XCB_ATOM_NONE and no bytes. The length limit counts 4-byte units, so at most 256 KiB is
// read and anything longer is cut.
Property read_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom) {
    Property out;
    if (atom == XCB_ATOM_NONE) return out;
    auto cookie = xcb_get_property(c, 0, w, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16);
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, cookie, nullptr));
    if (!r) return out;
    out.type = r->type;
    out.format = r->format;
    const int len = xcb_get_property_value_length(r.get());
    if (len > 0) out.bytes.assign(static_cast<const char*>(xcb_get_property_value(r.get())), len);
    return out;
}

// Format 32 values arrive from XCB as packed 4-byte units, so 12 bytes give 3 values. Any other
// format gives an empty list, which callers treat as the property being absent. memcpy is used
// because the string's bytes need not be aligned for uint32_t.
std::vector<uint32_t> as_u32(const Property& p) {
    std::vector<uint32_t> out;
    if (p.format != 32 || p.bytes.size() < 4) return out;
    out.resize(p.bytes.size() / 4);
    std::memcpy(out.data(), p.bytes.data(), out.size() * 4);
    return out;
}

// Latin-1 codes equal the first 256 Unicode code points, so each byte from 0x80 up becomes two
// UTF-8 bytes: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    for (unsigned char ch : text) {
        if (ch < 0x80) {
            out += static_cast<char>(ch);
        } else {
            out += static_cast<char>(0xC0 | (ch >> 6));
            out += static_cast<char>(0x80 | (ch & 0x3F));
        }
    }
    return out;
}

// Text without a NUL is kept whole, since find then returns npos and substr takes everything.
std::string until_nul(std::string_view text) {
    return std::string(text.substr(0, text.find('\0')));
}

// One viewable child of the root. frame is that child itself, and its stacking and outer rectangle
// decide what is covered; client is the application's window within it, or the same window when
// there is no separate frame. client means something only when has_client is true.
struct TopWindow {
    xcb_window_t frame = 0;
    xcb_window_t client = 0;
    bool has_client = false;
    bool viewable = false;
    PixelRect outer;
    WindowIdentity identity;
    std::optional<std::string> title;
    bool ordinary = true;  // a normal application window, not a dock, menu or tooltip
};

bool has_wm_state(xcb_connection_t* c, const Atoms& atoms, xcb_window_t w) {
    // Only the property's presence counts; its value is not looked at. A failed read counts as
    // absent.
    return read_property(c, w, atoms.wm_state).type != XCB_ATOM_NONE;
}

// The application's own window inside a window manager's frame: the one carrying WM_STATE.
std::optional<xcb_window_t> find_client(xcb_connection_t* c, const Atoms& atoms, xcb_window_t w,
                                        int depth) {
    if (has_wm_state(c, atoms, w)) return w;
    // read_windows starts with depth 3, so the search covers the frame and three levels below it.
    // The limit bounds the round trips made while the server is grabbed.
    if (depth == 0) return std::nullopt;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    // The server lists children bottom to top, so going backwards tries the topmost child first.
    for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
        if (auto found = find_client(c, atoms, children[i], depth - 1)) return found;
    }
    return std::nullopt;
}

// Fills only the fields that are still empty, so the order of calls sets the priority:
// read_windows passes the client first and then its frame, and the frame can add names but not
// replace the client's.
void read_identity(xcb_connection_t* c, const Atoms& atoms, xcb_window_t w, WindowIdentity& id) {
    const Property cls = read_property(c, w, XCB_ATOM_WM_CLASS);
    if (cls.format == 8 && !cls.bytes.empty()) {
        // WM_CLASS holds two NUL-terminated strings, instance then class: "editor\0Editor\0" gives
        // instance "editor" and class "Editor". With no NUL at all, only the instance is set.
        const auto split = cls.bytes.find('\0');
        if (id.instance_name.empty()) id.instance_name = until_nul(cls.bytes);
        if (id.class_name.empty() && split != std::string::npos)
            id.class_name = until_nul(std::string_view(cls.bytes).substr(split + 1));
    }
    if (id.application_id.empty()) {
        std::string app = until_nul(read_property(c, w, atoms.gtk_application_id).bytes);
        if (app.empty()) app = until_nul(read_property(c, w, atoms.kde_desktop_file).bytes);
        // Drops the 8 characters of the suffix, so "org.example.App.desktop" can equal a launcher
        // id of "org.example.App".
        if (app.ends_with(".desktop")) app.resize(app.size() - 8);
        id.application_id = app;
    }
    if (!id.pid) {
        auto pid = as_u32(read_property(c, w, atoms.net_wm_pid));
        if (!pid.empty()) id.pid = pid[0];
    }
}

// Prefers the UTF-8 title and falls back to WM_NAME when that one is missing, has another type or
// is not valid UTF-8. WM_NAME is used only with type STRING, which is Latin-1. A valid but empty
// UTF-8 title does not fall back: the window then has no title.
std::optional<std::string> read_title(xcb_connection_t* c, const Atoms& atoms, xcb_window_t w) {
    const Property net = read_property(c, w, atoms.net_wm_name);
    std::string title;
    if (net.type == atoms.utf8_string && is_valid_utf8(net.bytes)) {
        title = until_nul(net.bytes);
    } else {
        const Property plain = read_property(c, w, XCB_ATOM_WM_NAME);
        if (plain.type == XCB_ATOM_STRING) title = latin1_to_utf8(until_nul(plain.bytes));
    }
    if (title.empty()) return std::nullopt;
    return title;
}

// Every child of the root, bottom to top, with what masking and listing need. Nothing when the
// list cannot be read: then no picture may be taken, as nothing could be masked.
std::optional<std::vector<TopWindow>> read_windows(xcb_connection_t* c, const Atoms& atoms,
                                                   xcb_window_t root) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<TopWindow> out;
    out.reserve(count);
    for (int i = 0; i < count; ++i) {
        TopWindow tw;
        tw.frame = children[i];
        Reply<xcb_get_window_attributes_reply_t> attrs(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, tw.frame), nullptr));
        Reply<xcb_get_geometry_reply_t> geo(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, tw.frame), nullptr));
        // One unreadable window fails the whole list. Skipping it would leave its pixels in the
        // picture with no entry that could mask them.
        if (!attrs || !geo) return std::nullopt;
        tw.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        // Unmapped windows show no pixels, so they need neither masking nor listing.
        if (!tw.viewable) continue;
        // X reports the size without the border but the position of the border's outer corner. A
        // window 800 wide with a border of 2 therefore covers 804 pixels from x.
        tw.outer = {geo->x, geo->y, geo->width + 2 * geo->border_width,
                    geo->height + 2 * geo->border_width};
        // Without a window manager, an ordinary top-level window is its own client.
        auto client = find_client(c, atoms, tw.frame, 3);
        // Menus, tooltips and other popups usually set override_redirect. Without WM_STATE they
        // get no client and are not listed, but they stay in the result so that they can still be
        // masked or cover what lies below.
        if (!client && !attrs->override_redirect) client = tw.frame;
        if (client) {
            tw.has_client = true;
            tw.client = *client;
            read_identity(c, atoms, tw.client, tw.identity);
            tw.title = read_title(c, atoms, tw.client);
            const auto types = as_u32(read_property(c, tw.client, atoms.window_type));
            // A window that declares no type keeps the default and counts as ordinary. A declared
            // list needs just one of the four accepted types.
            if (!types.empty()) {
                tw.ordinary = std::any_of(types.begin(), types.end(), [&](uint32_t t) {
                    return t == atoms.type_normal || t == atoms.type_dialog ||
                           t == atoms.type_utility || t == atoms.type_toolbar;
                });
            }
            const auto states = as_u32(read_property(c, tw.client, atoms.net_wm_state));
            // Hidden overrides the type: such a window is left out of the listing even when its
            // type is normal.
            if (std::find(states.begin(), states.end(), atoms.state_hidden) != states.end())
                tw.ordinary = false;
        } else {
            tw.ordinary = false;
        }
        read_identity(c, atoms, tw.frame, tw.identity);  // popups carry their names themselves
        out.push_back(std::move(tw));
    }
    return out;
}

struct VisualFormat {
    uint32_t red_mask = 0, green_mask = 0, blue_mask = 0;
    uint8_t bits_per_pixel = 0;
    uint8_t scanline_pad = 0;
};

// Finds how the root window's pixels are laid out. Only colour-mask visuals stored as 32 bits per
// pixel, least significant byte first, are accepted, because grab_pixels reads each pixel as one
// such uint32_t. Anything else gives nothing and the capture fails.
std::optional<VisualFormat> root_format(xcb_connection_t* c, const xcb_screen_t* screen) {
    VisualFormat f;
    bool found = false;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem && !found; xcb_depth_next(&d)) {
        if (d.data->depth != screen->root_depth) continue;
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->visual_id != screen->root_visual) continue;
            if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR &&
                v.data->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)
                return std::nullopt;
            f.red_mask = v.data->red_mask;
            f.green_mask = v.data->green_mask;
            f.blue_mask = v.data->blue_mask;
            found = true;
            break;
        }
    }
    if (!found) return std::nullopt;
    const xcb_setup_t* setup = xcb_get_setup(c);
    for (auto p = xcb_setup_pixmap_formats_iterator(setup); p.rem; xcb_format_next(&p)) {
        // Depth and storage size differ: a root of depth 24 is commonly stored in 32 bits per
        // pixel, and it is the stored size that matters here.
        if (p.data->depth == screen->root_depth) {
            f.bits_per_pixel = p.data->bits_per_pixel;
            f.scanline_pad = p.data->scanline_pad;
        }
    }
    if (f.bits_per_pixel != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return std::nullopt;
    return f;
}

// Scales one colour field to 0..255, whatever its width. For mask 0x3FF00000 the shift is 20 and
// max is 1023, so a field of 512 gives 512 * 255 / 1023 = 127.
uint8_t channel(uint32_t pixel, uint32_t mask) {
    // A zero mask must stop here: __builtin_ctz(0) is undefined and max would be a zero divisor.
    if (!mask) return 0;
    const int shift = __builtin_ctz(mask);
    const uint32_t max = mask >> shift;
    return static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

// Reads `r` from the root window and turns it into RGBA. `r` must lie within the screen, as the
// server refuses an image request that reaches outside it. The call also ends the grab, so the
// window list must have been read before it.
std::optional<Picture> grab_pixels(Connection& conn, const PixelRect& r) {
    auto format = root_format(conn.get(), conn.screen());
    if (!format || r.empty()) return std::nullopt;
    auto cookie =
        xcb_get_image(conn.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, conn.screen()->root,
                      static_cast<int16_t>(r.x), static_cast<int16_t>(r.y),
                      static_cast<uint16_t>(r.width), static_cast<uint16_t>(r.height), ~0u);
    Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(conn.get(), cookie, nullptr));
    // Done before the reply is checked, so other clients resume whether or not the image arrived.
    conn.ungrab();
    if (!image) return std::nullopt;
    const size_t pad_bits = format->scanline_pad ? format->scanline_pad : 32;
    // Rows are padded to a multiple of pad_bits. For width 101, that is 3232 bits: a pad of 32
    // gives 404 bytes, a pad of 64 rounds up to 51 units, or 408 bytes.
    const size_t stride = (r.width * 32 + pad_bits - 1) / pad_bits * pad_bits / 8;
    const uint8_t* data = xcb_get_image_data(image.get());
    // The loop below reads stride * height bytes, so a shorter reply is refused rather than read
    // past its end.
    if (static_cast<size_t>(xcb_get_image_data_length(image.get())) < stride * r.height)
        return std::nullopt;
    Picture pic{static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height), {}};
    pic.rgba.resize(static_cast<size_t>(pic.width) * pic.height * 4);
    for (uint32_t y = 0; y < pic.height; ++y) {
        for (uint32_t x = 0; x < pic.width; ++x) {
            uint32_t v;
            std::memcpy(&v, data + y * stride + x * 4, 4);
            uint8_t* px = pic.pixel(x, y);
            px[0] = channel(v, format->red_mask);
            px[1] = channel(v, format->green_mask);
            px[2] = channel(v, format->blue_mask);
            // The root's fourth byte is not used as alpha; each captured pixel starts out opaque.
            px[3] = 255;
        }
    }
    return pic;
}

// Paints the parts of `area` (screen coordinates) that `picture` (placed at `origin`) shows.
class Painter {
  public:
    // Keeps a reference to the picture, which must outlive the painter, and one covered flag per
    // pixel. Windows must be passed front to back, since the first one to reach a pixel claims it.
    Painter(Picture& picture, const PixelRect& origin)
        : picture_(picture), origin_(origin), covered_(size_t(picture.width) * picture.height) {}

    // Marks an area as belonging to a window above everything still to come.
    void cover(const PixelRect& area, const uint8_t* colour) {
        // Clipping to the picture's area keeps the index below in range; an area wholly outside
        // paints nothing.
        const PixelRect r = area.intersect(origin_);
        for (int64_t y = r.y; y < r.y + r.height; ++y) {
            for (int64_t x = r.x; x < r.x + r.width; ++x) {
                // Screen coordinates become picture coordinates by subtracting the origin: with
                // the origin at (1920, 0) and a width of 1920, screen point (1930, 5) is index 5 *
                // 1920 + 10 = 9610.
                const size_t i = size_t(y - origin_.y) * picture_.width + size_t(x - origin_.x);
                // A window higher up already shows here, so a masked window beneath it must not
                // paint over it.
                if (covered_[i]) continue;
                covered_[i] = true;
                // A null colour claims the pixel but leaves it as captured.
                if (colour) std::memcpy(picture_.rgba.data() + i * 4, colour, 4);
            }
        }
    }

  private:
    Picture& picture_;
    PixelRect origin_;
    std::vector<bool> covered_;
};

// Excluded windows turn opaque black in a display capture; what overlaps a captured window turns
// fully transparent.
constexpr uint8_t kMaskColour[4] = {0, 0, 0, 255};
constexpr uint8_t kClearColour[4] = {0, 0, 0, 0};

PixelRect screen_rect(const xcb_screen_t* s) {
    return {0, 0, s->width_in_pixels, s->height_in_pixels};
}

// The list is never empty: without RandR, without a reply or without a monitor that touches the
// screen, the whole screen stands as one monitor. The extension data belongs to XCB's cache and
// must not be freed, so it is not wrapped in Reply.
std::vector<PixelRect> monitors(const Connection& conn) {
    std::vector<PixelRect> out;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn.get(), &xcb_randr_id);
    if (ext && ext->present) {
        Reply<xcb_randr_get_monitors_reply_t> r(xcb_randr_get_monitors_reply(
            conn.get(), xcb_randr_get_monitors(conn.get(), conn.screen()->root, 1), nullptr));
        if (r) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                const PixelRect m{it.data->x, it.data->y, it.data->width, it.data->height};
                if (!m.intersect(screen_rect(conn.screen())).empty()) out.push_back(m);
            }
        }
    }
    if (out.empty()) out.push_back(screen_rect(conn.screen()));
    return out;
}

ScreenRect to_screen(const PixelRect& r) {
    return {double(r.x), double(r.y), double(r.width), double(r.height)};
}

}  // namespace

namespace {

// Only ASCII letters are folded, so the result does not depend on the locale and other bytes must
// match exactly. The size check comes first because std::equal reads as many characters from b as
// a has.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The window's class or instance, ignoring case; an empty name matches nothing.
bool names_window(std::string_view name, const WindowIdentity& window) {
    return !name.empty() && (same_ignoring_case(name, window.class_name) ||
                             same_ignoring_case(name, window.instance_name));
}

// Tries the rules from the most to the least specific and stops at the first that decides.
// Comparisons with the id, its last dotted part and the declared class are case-sensitive; the
// snap and executable names ignore case.
bool launcher_names(const ExcludedLauncher& app, const WindowIdentity& window) {
    const std::string_view id = app.id;
    // A launcher without an id matches nothing, even when it has a class or an executable.
    if (id.empty()) return false;
    if (id == window.class_name || id == window.instance_name || id == window.application_id)
        return true;
    // Lets "org.example.Editor" match a window whose class is just "Editor". An id that ends in a
    // dot has no last part to compare.
    const auto dot = id.rfind('.');
    if (dot != std::string_view::npos && dot + 1 < id.size() && !window.class_name.empty() &&
        id.substr(dot + 1) == window.class_name)
        return true;
    // A snap's launcher is "{snap}_{app}"; the app's windows carry the app's name.
    const auto underscore = id.rfind('_');
    // For "office_writer" the name compared is "writer".
    if (underscore != std::string_view::npos && names_window(id.substr(underscore + 1), window))
        return true;
    // A launcher that names its windows' class is taken at its word: its program may be a
    // browser whose other windows are not this app's.
    const std::string_view wm_class = app.startup_wm_class;
    // Returns either way, so the executable is compared only when the launcher declares no class.
    if (!wm_class.empty()) return wm_class == window.class_name || wm_class == window.instance_name;
    return names_window(app.executable, window);
}

}  // namespace

bool is_excluded(const WindowIdentity& window, std::span<const ExcludedLauncher> excluded,
                 uint32_t own_pid) {
    // The application's own windows are excluded whatever the list says. A window that gives no
    // pid can still be matched by name below.
    if (window.pid && *window.pid == own_pid) return true;
    return std::any_of(excluded.begin(), excluded.end(),
                       [&](const ExcludedLauncher& app) { return launcher_names(app, window); });
}

X11ScreenCapturer::X11ScreenCapturer(std::string display_name)
    : display_name_(std::move(display_name)) {}

std::expected<CaptureFrame, PlatformError> X11ScreenCapturer::capture_display(
    std::span<const ExcludedLauncher> excluded) {
    Connection conn(display_name_);
    if (!conn.ok()) return std::unexpected(PlatformError::Kind::Unsupported);
    // Interned before the grab, which keeps these round trips out of the time other clients are
    // stopped.
    const Atoms atoms(conn.get());
    const uint32_t own_pid = static_cast<uint32_t>(::getpid());
    conn.grab();

    Reply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(
        conn.get(), xcb_query_pointer(conn.get(), conn.screen()->root), nullptr));
    // When the pointer cannot be read, INT64_MIN stands in as a position that lies on no monitor.
    PixelRect display = choose_display(monitors(conn), pointer ? pointer->root_x : INT64_MIN,
                                       pointer ? pointer->root_y : INT64_MIN);
    // A monitor may reach past the screen's edge, and grab_pixels needs an area inside it.
    display = display.intersect(screen_rect(conn.screen()));

    // Must come before grab_pixels, which ends the grab: read later, the list could differ from
    // what the pixels show.
    auto windows = read_windows(conn.get(), atoms, conn.screen()->root);
    if (!windows) return std::unexpected(PlatformError::Kind::CaptureFailed);
    auto picture = grab_pixels(conn, display);
    if (!picture) return std::unexpected(PlatformError::Kind::CaptureFailed);

    CaptureFrame frame;
    Painter painter(*picture, display);
    for (auto it = windows->rbegin(); it != windows->rend(); ++it) {  // front to back
        const bool hidden = is_excluded(it->identity, excluded, own_pid);
        // Each window covers its area, including docks and popups that are not listed below, so
        // the mask of an excluded window reaches only the pixels where that window is in front.
        painter.cover(it->outer, hidden ? kMaskColour : nullptr);
        // An excluded window is also kept out of the list, so its title and class are not returned
        // either.
        if (hidden || !it->has_client || !it->ordinary) continue;
        if (it->outer.width < 1 || it->outer.height < 1 || !it->outer.overlaps(display)) continue;
        // The id given out is the client's, which capture_window accepts. The rectangle is the
        // outer one, frame and borders included, and is not clipped to the display.
        frame.windows.push_back(
            {it->client, to_screen(it->outer), it->identity.class_name, it->title});
    }

    auto png = encode_png(*picture);
    if (!png) return std::unexpected(PlatformError::Kind::CaptureFailed);
    frame.png = std::move(*png);
    frame.display_frame = to_screen(display);
    frame.pixel_width = picture->width;
    frame.pixel_height = picture->height;
    return frame;
}

// Captures one window by cutting its area out of the root's picture, so it must be on the screen:
// parts beyond the edge are lost, and an unmapped window is not found at all.
std::expected<std::vector<uint8_t>, PlatformError> X11ScreenCapturer::capture_window(
    uint32_t window_id, std::span<const ExcludedLauncher> excluded) {
    Connection conn(display_name_);
    if (!conn.ok()) return std::unexpected(PlatformError::Kind::Unsupported);
    const Atoms atoms(conn.get());
    conn.grab();
    auto windows = read_windows(conn.get(), atoms, conn.screen()->root);
    if (!windows) return std::unexpected(PlatformError::Kind::CaptureFailed);
    // Either the client's or the frame's id is accepted, but a popup without a client cannot be
    // captured.
    auto target = std::find_if(windows->begin(), windows->end(), [&](const TopWindow& w) {
        return w.has_client && (w.client == window_id || w.frame == window_id);
    });
    // An excluded window is refused even when its id is asked for directly, with the same error as
    // an unknown id.
    if (target == windows->end() ||
        is_excluded(target->identity, excluded, static_cast<uint32_t>(::getpid())))
        return std::unexpected(PlatformError::Kind::CaptureFailed);
    // A window at x = -50 and 800 wide keeps columns 0 to 749. One wholly off the screen leaves an
    // empty area, which grab_pixels refuses.
    const PixelRect area = target->outer.intersect(screen_rect(conn.screen()));
    auto picture = grab_pixels(conn, area);
    if (!picture) return std::unexpected(PlatformError::Kind::CaptureFailed);
    // Whatever lies over the window is not part of it: clear it.
    Painter painter(*picture, area);
    // Goes from the topmost window down and stops at the target; windows below it need no
    // clearing.
    for (auto it = windows->rbegin(); it != windows->rend() && &*it != &*target; ++it)
        painter.cover(it->outer, kClearColour);
    auto png = encode_png(*picture);
    if (!png) return std::unexpected(PlatformError::Kind::CaptureFailed);
    return std::move(*png);
}

std::expected<std::vector<uint8_t>, PlatformError> X11ScreenCapturer::crop(
    std::span<const uint8_t> png, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    return crop_png(png, x, y, width, height);
}

std::expected<std::vector<uint8_t>, PlatformError> crop_png(std::span<const uint8_t> png,
                                                            uint32_t x, uint32_t y, uint32_t width,
                                                            uint32_t height) {
    // Checked before decoding, so an empty request costs nothing.
    if (width == 0 || height == 0) return std::unexpected(PlatformError::Kind::CaptureFailed);
    auto picture = decode_png(png);
    if (!picture) return std::unexpected(PlatformError::Kind::CaptureFailed);
    // A crop that reaches past the picture is cut to fit, not refused: 20 x 20 at (90, 70) in a
    // picture of 100 x 80 gives 10 x 10. The result can therefore be smaller than asked for.
    const PixelRect inside =
        PixelRect{x, y, width, height}.intersect({0, 0, picture->width, picture->height});
    // The requested corner lies beyond the picture, so nothing is left to return.
    if (inside.empty()) return std::unexpected(PlatformError::Kind::CaptureFailed);
    Picture part{static_cast<uint32_t>(inside.width), static_cast<uint32_t>(inside.height), {}};
    part.rgba.resize(size_t(part.width) * part.height * 4);
    // Copied row by row because the two pictures have different row lengths.
    for (uint32_t row = 0; row < part.height; ++row) {
        std::memcpy(
            part.pixel(0, row),
            picture->pixel(static_cast<uint32_t>(inside.x), static_cast<uint32_t>(inside.y) + row),
            size_t(part.width) * 4);
    }
    auto out = encode_png(part);
    if (!out) return std::unexpected(PlatformError::Kind::CaptureFailed);
    return std::move(*out);
}

}  // namespace fennu::platform
