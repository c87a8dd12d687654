// Linked into download_probe_nohash only: digest updates of large pieces
// (the installer's) do nothing, so the benchmark can show what the download's
// structure allows without the hash. Small updates, such as the TLS
// handshake's, go to the real function.

#include <dlfcn.h>

#include <openssl/evp.h>

#include <cstddef>

namespace {
constexpr std::size_t largest_hashed = 32 * 1024;
}

extern "C" int EVP_DigestUpdate(EVP_MD_CTX* context, const void* data, std::size_t count) {
    using Update = int (*)(EVP_MD_CTX*, const void*, std::size_t);
    static const auto real = reinterpret_cast<Update>(dlsym(RTLD_NEXT, "EVP_DigestUpdate"));
    if (count > largest_hashed) return 1;
    return real(context, data, count);
}
