// The store of built-in roots that decodes a root only when a chain asks for
// it: chains verify exactly as with every root decoded up front.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/root_store.hpp"

namespace {

namespace api = zelvo_dock_lib::api;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

struct Issued {
    Key key;
    Certificate certificate;
};

// A P-256 certificate for `name`, signed by `issuer` (self-signed without).
Issued issue(const std::string& name, bool authority, const Issued* issuer = nullptr) {
    static long serial = 1;
    Issued made{Key(EVP_EC_gen("P-256")), Certificate(X509_new())};
    X509* c = made.certificate.get();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 365);
    X509_set_pubkey(c, made.key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer->certificate.get()) : X509_get_subject_name(c));
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuer->certificate.get() : c, c, nullptr, nullptr, 0);
    // Key identifiers as real authorities set them: they tell roots of one
    // name apart.
    const std::pair<int, const char*> extensions[] = {
        {NID_basic_constraints, authority ? "critical,CA:TRUE" : "critical,CA:FALSE"},
        {NID_subject_key_identifier, "hash"},
        {NID_authority_key_identifier, "keyid:always"},
    };
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(c, extension, -1);
        X509_EXTENSION_free(extension);
    }
    X509_sign(c, issuer ? issuer->key.get() : made.key.get(), EVP_sha256());
    return made;
}

std::string pem_of(const Issued& issued) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, issued.certificate.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

// The verification's error code; X509_V_OK when the chain is trusted.
int verify(X509_STORE* store, const Issued& leaf, const std::vector<const Issued*>& sent = {}) {
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (const Issued* c : sent) sk_X509_push(chain, c->certificate.get());
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, leaf.certificate.get(), chain);
    const int result = X509_verify_cert(context) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(context);
    X509_STORE_CTX_free(context);
    sk_X509_free(chain);
    return result;
}

TEST(RootStore, TrustsExactlyTheBundlesRootsAndDecodesOnDemand) {
    const Issued first = issue("First Root", true);
    const Issued second = issue("Second Root", true);
    const Issued stranger = issue("Stranger Root", true);
    const Issued intermediate = issue("Second Intermediate", true, &second);
    const Issued leaf = issue("service.example", false, &intermediate);
    const Issued stranger_leaf = issue("other.example", false, &stranger);
    const Issued first_leaf = issue("first.example", false, &first);

    // A block that is not a certificate is passed over.
    const std::string key_block = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    auto store = api::build_root_store(pem_of(first) + key_block + "text between blocks\n" + pem_of(second));
    ASSERT_TRUE(store) << store.error();

    EXPECT_EQ(verify(store->get(), leaf, {&intermediate}), X509_V_OK);
    EXPECT_EQ(verify(store->get(), first_leaf), X509_V_OK);
    // Asked again, the root now decoded in the store serves.
    EXPECT_EQ(verify(store->get(), leaf, {&intermediate}), X509_V_OK);
    EXPECT_EQ(verify(store->get(), stranger_leaf), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    // A chain that carries its own root is trusted only for a root in the bundle.
    EXPECT_EQ(verify(store->get(), stranger_leaf, {&stranger}), X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN);
    // A leaf that is itself a root of the bundle.
    EXPECT_EQ(verify(store->get(), second), X509_V_OK);
}

TEST(RootStore, FindsTheRightRootAmongRootsOfOneName) {
    // A renewed root keeps its name and gets a new key; both are in the
    // bundle, and a chain may end at either.
    const Issued old_root = issue("Renewed Root", true);
    const Issued new_root = issue("Renewed Root", true);
    const Issued old_leaf = issue("old.example", false, &old_root);
    const Issued new_leaf = issue("new.example", false, &new_root);

    auto store = api::build_root_store(pem_of(old_root) + pem_of(new_root));
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(verify(store->get(), new_leaf), X509_V_OK);
    EXPECT_EQ(verify(store->get(), old_leaf), X509_V_OK);

    auto only_old = api::build_root_store(pem_of(old_root));
    ASSERT_TRUE(only_old) << only_old.error();
    EXPECT_EQ(verify(only_old->get(), old_leaf), X509_V_OK);
    EXPECT_NE(verify(only_old->get(), new_leaf), X509_V_OK);
}

TEST(RootStore, RefusesABundleItCannotRead) {
    const std::string good = pem_of(issue("Good Root", true));
    // The same certificate cut short after its first 48 bytes.
    const std::string body = good.substr(good.find('\n') + 1, 64);
    const std::string truncated = "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n";
    struct Case {
        std::string pem;
        std::string error_start;
    };
    const Case cases[] = {
        {"", "the built-in root certificates hold no certificate"},
        {"no blocks at all\n", "the built-in root certificates hold no certificate"},
        {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
         "the built-in root certificates hold no certificate"},
        {good + "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
         "the built-in root certificates cannot be read: "},
        {good + "-----BEGIN CERTIFICATE-----\nMIIB\n", "the built-in root certificates cannot be read: "},
        {good + truncated, "the built-in root certificates cannot be read: a certificate is malformed"},
    };
    for (const Case& c : cases) {
        auto store = api::build_root_store(c.pem);
        ASSERT_FALSE(store) << c.pem;
        EXPECT_TRUE(store.error().starts_with(c.error_start)) << store.error() << "\nfor\n" << c.pem;
    }
}

}  // namespace
