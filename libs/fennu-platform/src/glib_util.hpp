#pragma once
// Small helpers shared by the parts of this layer that talk to GLib-based libraries.

#include <glib.h>

#include <string_view>

namespace fennu::platform {

inline bool is_valid_utf8(std::string_view text) {
    return g_utf8_validate_len(text.data(), text.size(), nullptr);
}

}  // namespace fennu::platform
