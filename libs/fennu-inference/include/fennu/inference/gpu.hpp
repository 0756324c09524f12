#pragma once
// What the machine offers the local models.

#include <cstdint>

namespace fennu::inference::gpu {

// Installed physical memory in bytes; 0 when the system cannot tell.
uint64_t physical_memory_bytes();

}  // namespace fennu::inference::gpu
