// sha256_alone: the speed of SHA-256 by itself on this machine, the limit of
// any download that hashes what it receives on one stream. Hashes the given
// number of bytes with OpenSSL's EVP interface (as the installer download
// does) in pieces of 1 MiB, the largest piece in which the client hands a
// streamed body over, from memory that is already in place, and prints
// "seconds <s>" for the hashing alone: no process start, no file, no
// allocation are timed.
//
//   sha256_alone <bytes>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct FreeContext {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool hash(EVP_MD_CTX* context, const std::vector<unsigned char>& piece, std::uint64_t bytes) {
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) return false;
    for (std::uint64_t left = bytes; left > 0;) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        if (EVP_DigestUpdate(context, piece.data(), count) != 1) return false;
        left -= count;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    return EVP_DigestFinal_ex(context, digest, &length) == 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t bytes = 0;
    try {
        bytes = argc == 2 ? std::stoull(argv[1]) : 0;
    } catch (const std::exception&) {
    }
    if (bytes == 0) {
        std::fprintf(stderr, "usage: sha256_alone <bytes>\n");
        return 2;
    }
    std::vector<unsigned char> piece(1 << 20);
    std::uint32_t state = 2463534242u;  // xorshift: bytes without pattern
    for (auto& byte : piece) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<unsigned char>(state);
    }
    const std::unique_ptr<EVP_MD_CTX, FreeContext> context(EVP_MD_CTX_new());
    // One untimed piece first: the library picks its implementation and the
    // piece comes into the cache.
    if (!context || !hash(context.get(), piece, piece.size())) {
        std::fprintf(stderr, "sha256_alone: the library refused SHA-256\n");
        return 1;
    }
    const auto start = Clock::now();
    const bool hashed = hash(context.get(), piece, bytes);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    if (!hashed) {
        std::fprintf(stderr, "sha256_alone: the library refused SHA-256\n");
        return 1;
    }
    std::printf("seconds %.6f\n", elapsed.count());
    return 0;
}
