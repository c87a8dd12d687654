#pragma once
// The certificate store that TLS connections verify the service against.
//
// The built-in bundle holds some 150 roots, and decoding one certificate
// with its public key costs the TLS library about a sixth of a millisecond:
// decoding them all would hold up the first request by tens of
// milliseconds. The store instead keeps each root as its encoded form,
// indexed by subject name, and decodes a root only when a chain asks for its
// subject; a root once decoded stays in the store.

#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "base/result.hpp"

namespace zelvo_dock_lib::api {

struct RootStoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using RootStore = std::unique_ptr<X509_STORE, RootStoreFree>;

// A store that trusts exactly the certificates of `pem` (one or more PEM
// "CERTIFICATE" blocks; other blocks are ignored). Fails with a message when
// the text cannot be read or holds no certificate.
base::Result<RootStore> build_root_store(std::string_view pem);

}  // namespace zelvo_dock_lib::api
