// Rewrites one file with write_file_atomically, endlessly, until it is killed.
// It writes "R" to standard output after its first write.

#include <unistd.h>

#include <cstddef>

#include "storage/program_files.hpp"
#include "program_files/payloads.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string target = argv[1];
    for (std::size_t round = 1;; ++round) {
        if (!zelvo_dock_lib::storage::write_file_atomically(target, test_support::payload(round % test_support::payload_count))) {
            return 1;
        }
        if (round == 1 && ::write(STDOUT_FILENO, "R", 1) != 1) return 3;
    }
}
