#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "backend/result.h"

namespace apidouble {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// A throw-away CA and a server certificate it signed for 127.0.0.1, made at start so that
// nothing secret is ever committed. Clients trust the CA through its PEM text.
struct Certificates {
  std::unique_ptr<X509, X509Free> serverCert;
  std::unique_ptr<EVP_PKEY, KeyFree> serverKey;
  std::string caPem;
};

backend::Result<Certificates> MakeCertificates();

}  // namespace apidouble
