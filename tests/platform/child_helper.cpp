// A child program for the process tests; its first argument picks what it does.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace {

void write_out(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) std::exit(90);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 99;
    const std::string_view mode = argv[1];

    if (mode == "args") {  // each further argument, each followed by a NUL byte
        for (int i = 2; i < argc; ++i) write_out(1, std::string_view(argv[i], std::strlen(argv[i]) + 1));
    } else if (mode == "flood") {  // N bytes on each pipe, in turns
        const std::size_t total = std::strtoull(argv[2], nullptr, 10);
        const std::string out_chunk(4096, 'o');
        const std::string err_chunk(4096, 'e');
        for (std::size_t done = 0; done < total; done += out_chunk.size()) {
            const std::size_t n = std::min(out_chunk.size(), total - done);
            write_out(1, std::string_view(out_chunk).substr(0, n));
            write_out(2, std::string_view(err_chunk).substr(0, n));
        }
    } else if (mode == "exit") {
        return std::atoi(argv[2]);
    } else if (mode == "signal") {
        ::kill(::getpid(), std::atoi(argv[2]));
        ::pause();
    } else if (mode == "stdin") {  // how many bytes standard input holds
        char buffer[256];
        std::size_t total = 0;
        for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(n);
        write_out(1, std::to_string(total));
    } else if (mode == "fds") {  // open descriptors above the standard three
        DIR* dir = ::opendir("/proc/self/fd");
        if (dir == nullptr) return 98;
        std::string list;
        while (const dirent* entry = ::readdir(dir)) {
            const int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd > 2 && fd != ::dirfd(dir)) list += std::to_string(fd) + " ";
        }
        ::closedir(dir);
        write_out(1, list);
    } else if (mode == "cwd") {
        char buffer[4096];
        if (::getcwd(buffer, sizeof buffer) == nullptr) return 97;
        write_out(1, buffer);
    } else if (mode == "touch") {  // creates the file named by the argument
        std::ofstream(argv[2]) << "done";
    } else {
        return 99;
    }
    return 0;
}
