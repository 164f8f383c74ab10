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

// A name of the double's own, in the reserved .test domain, that its certificate also covers: a
// client can reach it by host name through an /etc/hosts entry for 127.0.0.1.
inline constexpr const char* kHostName = "api-double.test";

// A throw-away CA and a server certificate it signed for 127.0.0.1, localhost and kHostName, made
// at start so that nothing secret is ever committed. Clients trust the CA through its PEM text.
struct Certificates {
  std::unique_ptr<X509, X509Free> serverCert;
  std::unique_ptr<EVP_PKEY, KeyFree> serverKey;
  std::string caPem;
};

backend::Result<Certificates> MakeCertificates();

}  // namespace apidouble
