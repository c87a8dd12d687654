// touch_memory: a known allocation for checking a memory measurement. Maps
// the given number of MiB, writes to every page of it, gives it back, and
// prints "rusage_peak_kib <n>": the peak that getrusage() reports for the
// process, which includes whatever the process that started it had reached.
//
//   touch_memory <MiB>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: touch_memory <MiB>\n");
        return 2;
    }
    const std::size_t size = std::stoul(argv[1]) << 20;
    if (size > 0) {
        void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            std::perror("touch_memory: mmap");
            return 1;
        }
        auto* bytes = static_cast<volatile unsigned char*>(mapped);
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        for (std::size_t offset = 0; offset < size; offset += page) bytes[offset] = 1;
        munmap(mapped, size);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Without stdio, whose buffer would come after the pages above and so
    // count only where nothing was touched.
    char line[64];
    const int length = std::snprintf(line, sizeof line, "rusage_peak_kib %ld\n", usage.ru_maxrss);
    return write(STDOUT_FILENO, line, static_cast<std::size_t>(length)) == length ? 0 : 1;
}
