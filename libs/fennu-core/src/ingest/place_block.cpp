// Embeds the place block that the build converts from the gazetteer.
#include <cstdint>
#include <span>

#include "fennu/core/places.hpp"
#include "place_block_stamp.h"  // the block's digest: a changed block changes this object's hash

#ifndef FENNU_PLACE_BLOCK_FILE
#error "FENNU_PLACE_BLOCK_FILE must name the generated place block"
#endif

__asm__(
    ".section .rodata.fennu_place_block,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl fennu_place_block_begin\n"
    ".hidden fennu_place_block_begin\n"
    "fennu_place_block_begin:\n"
    ".incbin \"" FENNU_PLACE_BLOCK_FILE
    "\"\n"
    ".globl fennu_place_block_end\n"
    ".hidden fennu_place_block_end\n"
    "fennu_place_block_end:\n"
    ".previous\n");

extern "C" {
extern const uint8_t fennu_place_block_begin[] __attribute__((visibility("hidden")));
extern const uint8_t fennu_place_block_end[] __attribute__((visibility("hidden")));
}

namespace fennu::core {

std::span<const uint8_t> embedded_place_block() {
    static_assert(sizeof(FENNU_PLACE_BLOCK_SHA256) == 65);
    return {fennu_place_block_begin, fennu_place_block_end};
}

}  // namespace fennu::core
