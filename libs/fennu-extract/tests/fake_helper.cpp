// A stand-in for fennu-extract. Its whole standard input is a script (up to the first NUL byte;
// the rest is padding), one command a line, run after the input has been read:
//   out N      N bytes of "x" on standard output
//   text T     the rest of the line on standard output
//   stamp      the monotonic clock in nanoseconds and a line feed
//   workdir    the second argument and a line feed
//   closeout   closes standard output
//   sleep MS   sleeps
//   touch P    creates the file P
//   await P    waits up to 5 s for the file P
//   exit N     exits with N (the end of the script exits with 0)
//   abort      dies by SIGKILL

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace {

void put(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(1, bytes.data(), bytes.size());
        if (wrote <= 0) std::_Exit(2);
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

void pause_ms(long ms) {
    struct timespec wait = {ms / 1000, (ms % 1000) * 1'000'000};
    while (::nanosleep(&wait, &wait) != 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);  // as the real helper: a closed output fails the write
    std::string input;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got <= 0) break;
        input.append(buffer, static_cast<std::size_t>(got));
    }
    input.resize(input.find('\0') == std::string::npos ? input.size() : input.find('\0'));

    std::size_t start = 0;
    while (start < input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        const std::string line = input.substr(start, end - start);
        start = end + 1;
        const std::size_t space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
        if (command == "out") {
            const std::string chunk(65536, 'x');
            for (long left = std::atol(arg.c_str()); left > 0;) {
                const long n = left < 65536 ? left : 65536;
                put(std::string_view(chunk).substr(0, static_cast<std::size_t>(n)));
                left -= n;
            }
        } else if (command == "text") {
            put(arg);
        } else if (command == "stamp") {
            struct timespec now = {};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            put(std::to_string(now.tv_sec * 1'000'000'000LL + now.tv_nsec) + "\n");
        } else if (command == "workdir") {
            put(std::string(argc > 2 ? argv[2] : "") + "\n");
        } else if (command == "closeout") {
            ::close(1);
        } else if (command == "sleep") {
            pause_ms(std::atol(arg.c_str()));
        } else if (command == "touch") {
            ::close(::open(arg.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        } else if (command == "await") {
            struct stat st;
            for (int i = 0; i < 500 && ::stat(arg.c_str(), &st) != 0; ++i) pause_ms(10);
        } else if (command == "exit") {
            std::_Exit(std::atoi(arg.c_str()));
        } else if (command == "abort") {
            ::kill(::getpid(), SIGKILL);
        }
    }
    return 0;
}
