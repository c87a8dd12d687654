// Peak memory of base::json::parse on inputs of about 20 MB of several
// shapes, as bytes allocated beyond the input while the document is alive
// (counted by replacing the global allocation functions), and its time.
//
//   build/<preset>/bench/json/json_memory_bench [megabytes]
//
// Peak as a multiple of the input, 20 MB of each shape (RelWithDebInfo):
//
//   shape                      one node per value   two passes into arrays
//   one-digit numbers                 62.8                  9.0
//   prices                            15.2                  2.8
//   short strings                     18.6                  3.3
//   strings with escapes               6.4                  2.2
//   small objects                     28.0                  6.1
//   catalogue-like products            7.8                  2.2
//   nested arrays                     57.2                  9.8
//
// The figure includes the document's own copy of the text (1.0).

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void note_allocation(void* p) {
    if (p == nullptr) return;
    const std::size_t now = live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}

void note_release(void* p) {
    if (p != nullptr) live.fetch_sub(malloc_usable_size(p));
}

}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    note_allocation(p);
    return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
    note_release(p);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

struct Shape {
    const char* name;
    std::function<std::string(std::size_t)> make;  // a JSON text of about n bytes
};

// Repeats `element` (with commas) inside brackets up to about n bytes.
std::string array_of(std::size_t n, const std::function<std::string(std::size_t)>& element) {
    std::string text = "[";
    for (std::size_t i = 0; text.size() < n; ++i) {
        if (i > 0) text.push_back(',');
        text += element(i);
    }
    text.push_back(']');
    return text;
}

const std::vector<Shape> shapes = {
    {"one-digit numbers", [](std::size_t n) { return array_of(n, [](std::size_t i) { return std::to_string(i % 10); }); }},
    {"prices", [](std::size_t n) { return array_of(n, [](std::size_t i) { return std::to_string(i % 100000) + ".99"; }); }},
    {"short strings", [](std::size_t n) { return array_of(n, [](std::size_t i) { return "\"p" + std::to_string(i % 1000) + "\""; }); }},
    {"strings with escapes",
     [](std::size_t n) { return array_of(n, [](std::size_t) { return std::string(R"("line\none \"quoted\" \u00e9")"); }); }},
    {"small objects",
     [](std::size_t n) { return array_of(n, [](std::size_t i) { return R"({"a":)" + std::to_string(i % 10) + R"(,"b":true})"; }); }},
    {"catalogue-like products",
     [](std::size_t n) {
         return array_of(n, [](std::size_t i) {
             return R"({"id":"zelvo.product-)" + std::to_string(i) +
                    R"(","name":"Product","visibility":"public","price":{"amount":29.0,"currency":"EUR"},)"
                    R"("releases":{"windows-x64":{"version":"1.3.2","releaseDate":"2024-05-01",)"
                    R"("releaseSummary":"Fixes and a new preset bank.","releaseNotesUrl":"https://zelvoaudio.com/notes",)"
                    R"("filename":"Product_1.3.2_Windows.exe","contentType":"application/octet-stream",)"
                    R"("size":123456789,"sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}}})";
         });
     }},
    {"nested arrays", [](std::size_t n) { return array_of(n, [](std::size_t) { return std::string("[[],[0]]"); }); }},
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
    const std::size_t size = megabytes * 1000 * 1000;
    std::printf("%-26s %10s %12s %8s %9s\n", "shape", "input MB", "peak MB", "x input", "time ms");
    for (const Shape& shape : shapes) {
        const std::string text = shape.make(size);
        const std::size_t before = live.load();
        peak.store(before);
        const auto start = std::chrono::steady_clock::now();
        std::size_t peak_with_document = 0;
        {
            auto doc = base::json::parse(text);
            if (!doc) {
                std::printf("%s: %s\n", shape.name, doc.error().c_str());
                return 1;
            }
            peak_with_document = peak.load() - before;
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf("%-26s %10.1f %12.1f %8.1f %9.1f\n", shape.name, text.size() / 1e6, peak_with_document / 1e6,
                    static_cast<double>(peak_with_document) / static_cast<double>(text.size()), ms);
    }
    return 0;
}
