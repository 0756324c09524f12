#pragma once
// An Env over the real system that runs `stop` once, as the first of the library's asset files is
// created: where work that writes a copy has let the library lock go.

#include <filesystem>
#include <functional>
#include <utility>

#include "fennu/base/env.hpp"
#include "fennu/core/library.hpp"

namespace fennu::desktop::testing {

class AtFirstAssetFile final : public base::EnvWrapper {
  public:
    AtFirstAssetFile() : EnvWrapper(base::Env::real()) {}
    std::function<void()> stop;

    std::expected<base::UniqueFd, base::IoError> create_new(const std::filesystem::path& path,
                                                            mode_t mode) override {
        if (path.parent_path().filename() == core::kAssetsFolderName && stop)
            std::exchange(stop, {})();
        return EnvWrapper::create_new(path, mode);
    }
};

}  // namespace fennu::desktop::testing
