/*
 * Passes on the models library's figure for physical memory unchanged.
 */
#include "fennu/inference/gpu.hpp"

#include "fennu/models/manifest.hpp"

namespace fennu::inference::gpu {

uint64_t physical_memory_bytes() {
    return models::physical_memory_bytes();
}

}  // namespace fennu::inference::gpu
