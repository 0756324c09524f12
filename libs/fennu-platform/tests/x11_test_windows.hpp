#pragma once
// Plain X windows made by tests of screen capture, on the X server run_with_x.sh starts.

#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fennu::platform::testing {

// Plain X windows made by the test: one colour, or a picture as their background.
class TestWindows {
  public:
    TestWindows() : conn_(xcb_connect(nullptr, nullptr)) {
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    }
    ~TestWindows() { xcb_disconnect(conn_); }

    xcb_window_t open(const std::string& title, const std::string& wm_class, uint32_t rgb,
                      int16_t x, int16_t y, uint16_t w, uint16_t h, bool own_pid = false,
                      const std::string* bgra = nullptr) {
        const xcb_window_t id = xcb_generate_id(conn_);
        // Told of what puts the window on screen, for wait_shown.
        const uint32_t values[] = {rgb, XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                            XCB_EVENT_MASK_PROPERTY_CHANGE |
                                            XCB_EVENT_MASK_VISIBILITY_CHANGE};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, id, screen_->root, x, y, w, h, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        if (bgra) {
            // The picture as the window's background, so the server draws it on every expose.
            const xcb_pixmap_t pixmap = xcb_generate_id(conn_);
            xcb_create_pixmap(conn_, screen_->root_depth, pixmap, id, w, h);
            const xcb_gcontext_t gc = xcb_generate_id(conn_);
            xcb_create_gc(conn_, gc, pixmap, 0, nullptr);
            const uint32_t stride = uint32_t(w) * 4;
            for (uint16_t row = 0; row < h; row += 32) {
                const uint16_t rows = static_cast<uint16_t>(std::min<int>(32, h - row));
                xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, w, rows, 0,
                              static_cast<int16_t>(row), 0, screen_->root_depth, stride * rows,
                              reinterpret_cast<const uint8_t*>(bgra->data()) + row * stride);
            }
            xcb_change_window_attributes(conn_, id, XCB_CW_BACK_PIXMAP, &pixmap);
            xcb_free_gc(conn_, gc);
        }
        // Placed where asked, as a user-chosen position, rather than where the manager likes.
        uint32_t hints[18] = {};
        hints[0] = 1 | 2;  // USPosition | USSize
        hints[1] = static_cast<uint32_t>(x);
        hints[2] = static_cast<uint32_t>(y);
        hints[3] = w;
        hints[4] = h;
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NORMAL_HINTS,
                            XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            static_cast<uint32_t>(title.size()), title.data());
        const std::string cls = wm_class + '\0' + wm_class + '\0';
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            static_cast<uint32_t>(cls.size()), cls.data());
        if (own_pid) {
            const uint32_t pid = static_cast<uint32_t>(::getpid());
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_PID"),
                                XCB_ATOM_CARDINAL, 32, 1, &pid);
        }
        xcb_map_window(conn_, id);
        xcb_flush(conn_);
        return id;
    }

    // Waits until the window is on screen: viewable and, under a window manager, framed by it.
    // Blocks on the events that tell so (its map, its WM_STATE, its becoming visible once its frame
    // is mapped); false when the connection is lost.
    bool wait_shown(xcb_window_t id) {
        const bool managed = std::getenv("FENNU_X_WM") != nullptr;
        const xcb_atom_t wm_state = atom("WM_STATE");
        for (;;) {
            auto* attrs = xcb_get_window_attributes_reply(
                conn_, xcb_get_window_attributes(conn_, id), nullptr);
            auto* state = xcb_get_property_reply(
                conn_, xcb_get_property(conn_, 0, id, wm_state, wm_state, 0, 1), nullptr);
            const bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
            const bool framed = state && state->type == wm_state;
            std::free(attrs);
            std::free(state);
            if (viewable && (framed || !managed)) return true;
            xcb_generic_event_t* event = xcb_wait_for_event(conn_);
            if (!event) return false;
            std::free(event);
        }
    }

  private:
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(r);
        return a;
    }
    xcb_connection_t* conn_;
    xcb_screen_t* screen_;
};

}  // namespace fennu::platform::testing
