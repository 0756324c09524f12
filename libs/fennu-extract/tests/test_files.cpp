/*
 * Support code for tests that feed bytes to the extractor and collect what it writes. Input goes
 * into a nameless temporary file, and the extractor gets that descriptor and a second one for
 * output, either as a child process or through a direct call to extract_main. The output is then
 * read back by position from the start of its file. Descriptors are owned by Fd objects, while the
 * process functions only borrow raw numbers, so the Fd must outlive the call.
 */
#include "test_files.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "fennu/extract/extract_main.hpp"

namespace fennu::extract::testing {

namespace fs = std::filesystem;

std::vector<std::string> entries_of(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    return names;
}

std::string path_in(const TempDir& dir, std::string_view name) {
    return (dir.path() / std::string(name)).string();
}

Fd::~Fd() {
    reset();
}

// The old descriptor is closed before the new one is taken over. Without the self-check, a
// self-move would close the descriptor and be left holding -1.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int Fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Storing -1 keeps a later reset or the destructor from closing the same number again, which by
// then may belong to another open file.
void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// write may accept only part of the bytes, so the accepted prefix is dropped and the rest is tried
// again. A result of 0 counts as failure, which keeps the loop from spinning.
void write_all_or_throw(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) throw std::runtime_error("write failed");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// O_TMPFILE creates a file without a directory entry, so it does not show up in entries_of and
// disappears once its last descriptor closes.
Fd unlinked_file(const TempDir& dir) {
    const int fd = ::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("O_TMPFILE failed");
    return Fd(fd);
}

}  // namespace

void write_file(const std::string& path, std::string_view bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw std::runtime_error("open failed");
    write_all_or_throw(fd.get(), bytes);
}

std::string read_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw std::runtime_error("open failed");
    return contents(fd.get());
}

Fd input_file(const TempDir& dir, std::string_view head, std::uint64_t size) {
    Fd fd = unlinked_file(dir);
    write_all_or_throw(fd.get(), head);
    // Extends the file with a hole that reads as zeros: a 2-byte head with size 10 gives 8 zero
    // bytes after it. A size below the head's length cuts the head. The rewind that follows is
    // needed because writing left the offset at the end of the head.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) throw std::runtime_error("truncate");
    ::lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

Fd input_of(const TempDir& dir, std::string_view bytes) {
    return input_file(dir, bytes, bytes.size());
}

Fd output_file(const TempDir& dir) {
    return unlinked_file(dir);
}

std::string contents(int fd) {
    std::string out;
    char buf[65536];
    for (off_t pos = 0;;) {
        // pread leaves the file offset alone, so the whole file is returned wherever the writer
        // stopped, and offset_of gives the same answer before and after.
        const ssize_t n = ::pread(fd, buf, sizeof buf, pos);
        if (n < 0) throw std::runtime_error("read failed");
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        pos += n;
    }
    return out;
}

// Descriptors duplicated into a child share one offset with the original, so this also shows how
// far the child moved it.
std::int64_t offset_of(int fd) {
    return ::lseek(fd, 0, SEEK_CUR);
}

pid_t start_helper(const std::vector<std::string>& args, int in_fd, int out_fd) {
    std::vector<char*> argv;
    std::string program = FENNU_EXTRACT_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    // The pointers lead into the strings of `copies`, which must stay unchanged until the spawn
    // has returned.
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 0 and 1 lose the close-on-exec flag and survive into the child, while the
    // originals close there. Standard error is inherited.
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    pid_t pid = -1;
    // The application gives the helper an empty environment; only the sanitizer's settings of
    // the test run are passed on.
    std::string asan = "ASAN_OPTIONS=";
    if (const char* options = std::getenv("ASAN_OPTIONS")) asan += options;
    char* env[] = {asan.data(), nullptr};
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Without WUNTRACED, a child that did not exit was ended by a signal; signal 9 gives 137.
    return 128 + WTERMSIG(status);
}

HelperRun run_helper(const std::vector<std::string>& args, std::string_view input) {
    TempDir dir;
    Fd in = input_of(dir, input);
    Fd out = output_file(dir);
    const int status = wait_exit(start_helper(args, in.get(), out.get()));
    return {status, contents(out.get())};
}

std::uint32_t le_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    // Starts at the highest byte, so 78 56 34 12 becomes 0x12345678. The cast prevents sign
    // extension of bytes from 0x80 up. The caller must make sure that four bytes exist from `at`.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

HelperRun run_mode(const std::vector<std::string>& args, std::string_view input) {
    TempDir dir;
    Fd in = input_of(dir, input);
    Fd out = output_file(dir);
    // The views borrow from `args`, which outlives the call.
    std::vector<std::string_view> views(args.begin(), args.end());
    const HelperExit status = extract_main(views, in.get(), out.get());
    return {static_cast<int>(status), contents(out.get())};
}

// `args` must hold at least the program name. A tool that cannot be started, exits with another
// status or dies from a signal gives false in each case.
bool run_tool(const std::vector<std::string>& args) {
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    return wait_exit(pid) == 0;
}

std::string drawn_picture(const TempDir& dir, const std::string& name,
                          const std::vector<std::string>& convert_args) {
    const std::string path = path_in(dir, name);
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), convert_args.begin(), convert_args.end());
    // The output path goes last, where convert expects it, and the extension in `name` selects the
    // picture format.
    args.push_back(path);
    if (!run_tool(args)) throw std::runtime_error("convert could not draw " + name);
    return read_file(path);
}

}  // namespace fennu::extract::testing
