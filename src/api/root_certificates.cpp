// The PEM bundle is assembled by the build (see CMakeLists.txt) and pulled in
// as bytes by the assembler, so the compiler never has to read it as source.

#include "api/root_certificates.hpp"

#if defined(_WIN32)
#define ZELVO_ENTER_READ_ONLY ".section .rdata,\"dr\"\n"
#define ZELVO_LEAVE_READ_ONLY ".text\n"
#else
#define ZELVO_ENTER_READ_ONLY ".pushsection .rodata\n"
#define ZELVO_LEAVE_READ_ONLY ".popsection\n"
#endif

__asm__(ZELVO_ENTER_READ_ONLY
        ".balign 16\n"
        ".globl zelvo_root_certificates_begin\n"
        ".globl zelvo_root_certificates_end\n"
        "zelvo_root_certificates_begin:\n"
        ".incbin \"" ZELVO_ROOT_CERTIFICATES_FILE "\"\n"
        "zelvo_root_certificates_end:\n"
        ".byte 0\n" ZELVO_LEAVE_READ_ONLY);

extern "C" const char zelvo_root_certificates_begin[];
extern "C" const char zelvo_root_certificates_end[];

namespace zelvo_dock_lib::api {

std::string_view root_certificates_pem() {
    return {zelvo_root_certificates_begin,
            static_cast<std::string_view::size_type>(zelvo_root_certificates_end - zelvo_root_certificates_begin)};
}

}  // namespace zelvo_dock_lib::api
