// touch_memory: a known allocation for checking a memory measurement. Maps
// the given number of MiB, writes to every page of it, gives it back, and
// prints "rusage_peak_kib <n>": the peak that getrusage() reports for the
// process, which includes whatever the process that started it had reached.
//
//   touch_memory <MiB>
//
// Whatever the process needs after the pages are given back is used once
// before, so that its peak is the same with or without them plus their size.

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace {

// Without stdio's buffer, which would be allocated only after the pages.
bool print_rusage_peak(int output) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    char line[64];
    const int length = std::snprintf(line, sizeof line, "rusage_peak_kib %ld\n", usage.ru_maxrss);
    return write(output, line, static_cast<std::size_t>(length)) == length;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: touch_memory <MiB>\n");
        return 2;
    }
    const std::size_t size = std::stoul(argv[1]) << 20;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* mapped = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        std::perror("touch_memory: mmap");
        return 1;
    }
    if (print_rusage_peak(-1)) return 1;  // a rehearsal: the write to no file fails
    auto* bytes = static_cast<volatile unsigned char*>(mapped);
    for (std::size_t offset = 0; offset < size; offset += page) bytes[offset] = 1;
    munmap(mapped, size + page);
    return print_rusage_peak(STDOUT_FILENO) ? 0 : 1;
}
