#include "api/root_store.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zelvo_dock_lib::api {

namespace {

std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown TLS library error";
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

struct NameFree {
    void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

// One root as it came: its encoded form and its decoded subject name.
struct Root {
    std::vector<unsigned char> der;
    std::unique_ptr<X509_NAME, NameFree> subject;
};

// Owned by the store's lookup; never changed after the store is built, so
// lookups from several verifications at once need no lock of their own.
struct RootIndex {
    std::vector<Root> roots;
};

// The encoded subject of a DER certificate: the sixth element of the signed
// part (version, serial number, signature algorithm, issuer, validity,
// subject), the version being optional. Walks the element headers only.
std::optional<std::span<const unsigned char>> find_subject(std::span<const unsigned char> der) {
    const unsigned char* at = der.data();
    const unsigned char* const end = der.data() + der.size();
    long length = 0;
    int tag = 0;
    int tag_class = 0;
    auto read_header = [&](const unsigned char*& p, const unsigned char* limit) {
        const int flags = ASN1_get_object(&p, &length, &tag, &tag_class, limit - p);
        return (flags & 0x80) == 0 && length <= limit - p;
    };
    // Certificate, then its signed part: step inside both.
    for (int level = 0; level < 2; ++level) {
        if (!read_header(at, end) || tag != V_ASN1_SEQUENCE) return std::nullopt;
    }
    const unsigned char* const signed_end = at + length;
    for (int field = 0; at < signed_end;) {
        const unsigned char* const start = at;
        if (!read_header(at, signed_end)) return std::nullopt;
        const bool version = field == 0 && tag_class == V_ASN1_CONTEXT_SPECIFIC && tag == 0;
        at += length;
        if (version) continue;
        if (field == 4) {
            if (tag != V_ASN1_SEQUENCE || tag_class != V_ASN1_UNIVERSAL) return std::nullopt;
            return std::span<const unsigned char>(start, static_cast<std::size_t>(at - start));
        }
        ++field;
    }
    return std::nullopt;
}

// Decodes the roots whose subject is `name` into the store and hands back
// the store's own certificate. The store's caller treats the object it gets
// as lent by the store: it adds a reference of its own and never drops the
// one the object holds, so the object must not keep one.
int find_root(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
    if (type != X509_LU_X509 || name == nullptr) return 0;
    const auto* index = static_cast<const RootIndex*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (index == nullptr || store == nullptr) return 0;
    bool added = false;
    for (const Root& root : index->roots) {
        if (X509_NAME_cmp(root.subject.get(), name) != 0) continue;
        const unsigned char* p = root.der.data();
        std::unique_ptr<X509, CertificateFree> certificate(d2i_X509(nullptr, &p, static_cast<long>(root.der.size())));
        // A root the TLS library cannot decode is one it could not have
        // trusted either; the others of the same name may still do.
        if (certificate && X509_STORE_add_cert(store, certificate.get()) == 1) added = true;
    }
    ERR_clear_error();
    if (!added || X509_STORE_lock(store) != 1) return 0;
    X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* certificate = held ? X509_OBJECT_get0_X509(held) : nullptr;
    const bool lent = certificate && X509_OBJECT_set1_X509(found, certificate) == 1;
    if (lent) X509_free(certificate);
    X509_STORE_unlock(store);
    return lent ? 1 : 0;
}

void free_index(X509_LOOKUP* lookup) {
    delete static_cast<RootIndex*>(X509_LOOKUP_get_method_data(lookup));
    X509_LOOKUP_set_method_data(lookup, nullptr);
}

// Made once and kept for the life of the process: every store's lookup
// refers to it.
X509_LOOKUP_METHOD* lookup_method() {
    static X509_LOOKUP_METHOD* const method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("built-in roots by subject");
        if (m && (X509_LOOKUP_meth_set_get_by_subject(m, &find_root) != 1 ||
                  X509_LOOKUP_meth_set_free(m, &free_index) != 1)) {
            X509_LOOKUP_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

bool is_certificate_block(std::string_view name) { return name == PEM_STRING_X509 || name == PEM_STRING_X509_OLD; }

base::Result<std::unique_ptr<RootIndex>> read_roots(std::string_view pem) {
    constexpr std::string_view unreadable = "the built-in root certificates cannot be read: ";
    auto index = std::make_unique<RootIndex>();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) return base::fail(openssl_error_text());
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
            const unsigned long code = ERR_peek_last_error();
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                break;
            }
            return base::fail(std::string(unreadable) + openssl_error_text());
        }
        const bool certificate = is_certificate_block(name);
        std::vector<unsigned char> der(data, data + length);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (!certificate) continue;
        const auto subject = find_subject(der);
        if (!subject) return base::fail(std::string(unreadable) + "a certificate is malformed");
        const unsigned char* p = subject->data();
        std::unique_ptr<X509_NAME, NameFree> decoded(d2i_X509_NAME(nullptr, &p, static_cast<long>(subject->size())));
        if (!decoded) return base::fail(std::string(unreadable) + openssl_error_text());
        index->roots.push_back(Root{std::move(der), std::move(decoded)});
    }
    if (index->roots.empty()) return base::fail("the built-in root certificates hold no certificate");
    return index;
}

}  // namespace

base::Result<RootStore> build_root_store(std::string_view pem) {
    auto index = read_roots(pem);
    if (!index) return base::fail(std::move(index.error()));
    X509_LOOKUP_METHOD* method = lookup_method();
    RootStore store(X509_STORE_new());
    if (!method || !store) return base::fail(openssl_error_text());
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), method);  // owned by the store
    if (!lookup || X509_LOOKUP_set_method_data(lookup, index->get()) != 1) return base::fail(openssl_error_text());
    index->release();  // now the lookup's, freed with it
    return store;
}

}  // namespace zelvo_dock_lib::api
