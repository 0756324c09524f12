#include "fennu/base/processors.hpp"

#include <unistd.h>

#include <algorithm>

namespace fennu::base {

namespace {
constexpr unsigned kMaxThreads = 8;
constexpr unsigned kUnknownThreads = 4;
}  // namespace

unsigned model_program_threads(long online_processors) {
    if (online_processors <= 0) return kUnknownThreads;
    return static_cast<unsigned>(std::clamp<long>(online_processors / 2, 1, kMaxThreads));
}

unsigned model_program_threads() {
    return model_program_threads(::sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace fennu::base
