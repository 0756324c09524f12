#pragma once
// Starting the fake llama-server with a behaviour script written into its model file.

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fennu/inference/llama_server.hpp"
#include "test_support.hpp"

namespace fennu::inference::testing {

inline std::filesystem::path fake_program() {
    return FAKE_LLAMA_SERVER;
}

inline std::filesystem::path write_script(const std::filesystem::path& path, const std::string& script) {
    std::ofstream(path) << script;
    return path;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// True while some process has `needle` on its command line.
inline bool process_running_with(const std::string& needle) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = read_file(e.path() / "cmdline");
        std::string stat = read_file(e.path() / "stat");
        if (cmd.find(needle) != std::string::npos && stat.find(") Z") == std::string::npos) return true;
    }
    return false;
}

}  // namespace fennu::inference::testing
