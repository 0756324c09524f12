#include <unistd.h>

#include <string_view>
#include <vector>

#include "fennu/extract/extract_main.hpp"

int main(int argc, char** argv) {
    using fennu::extract::HelperExit;
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    if (!fennu::extract::confine_helper(args)) return static_cast<int>(HelperExit::Failed);
    return static_cast<int>(fennu::extract::extract_main(args, STDIN_FILENO, STDOUT_FILENO));
}
