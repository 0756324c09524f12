#pragma once
// Rectangles in screen pixels, and which display a capture takes.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace fennu::platform {

struct PixelRect {
    int64_t x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    PixelRect intersect(const PixelRect& o) const {
        const int64_t left = std::max(x, o.x), top = std::max(y, o.y);
        const int64_t right = std::min(x + width, o.x + o.width);
        const int64_t bottom = std::min(y + height, o.y + o.height);
        return {left, top, std::max<int64_t>(0, right - left), std::max<int64_t>(0, bottom - top)};
    }
    bool contains(int64_t px, int64_t py) const {
        return px >= x && px < x + width && py >= y && py < y + height;
    }
    // Strict: rectangles that only touch do not overlap.
    bool overlaps(const PixelRect& o) const {
        return x < o.x + o.width && x + width > o.x && y < o.y + o.height && y + height > o.y;
    }
};

// The display under the pointer; the first one when the pointer is over none. `displays` is
// never empty.
inline PixelRect choose_display(const std::vector<PixelRect>& displays, int64_t pointer_x,
                                int64_t pointer_y) {
    for (const auto& d : displays)
        if (d.contains(pointer_x, pointer_y)) return d;
    return displays.front();
}

}  // namespace fennu::platform
