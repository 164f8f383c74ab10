/*
 * Makes a CA and a server certificate signed by it in memory, for the HTTPS server that main.cc
 * starts. One builder makes both: the CA comes first and signs itself, then its name, key
 * identifier and key are used to issue the server's certificate. The CA's private key is freed
 * when the work is done, so only its PEM text lasts and nothing more can be issued under it.
 */
#include "tools/api-double/certificates.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>

namespace apidouble {
namespace {

constexpr long kValidSeconds = 7L * 24 * 3600;

using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The context names the certificates that values such as "hash" and "keyid:always" are worked out
// from, so the subject's key and the issuer's own extensions must be set before this is called.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not it was added.
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `subject` with `key`, signed by `issuerKey` under `issuer` (itself when null).
Cert MakeCertificate(const char* subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial,
                     bool authority) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so that a client whose clock runs a little behind accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  const bool extended =
      authority ? AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                      AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                      AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash")
                : AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                      AddExtension(cert.get(), signer, NID_subject_alt_name,
                                   (std::string("IP:127.0.0.1,DNS:localhost,DNS:") + kHostName).c_str()) &&
                      AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
                      AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // The signature covers the extensions, so it comes last; X509_sign returns 0 when it fails.
  if (!extended || X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return nullptr;
  return cert;
}

std::string Pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO; the string copies them before the BIO is freed.
  return {data, static_cast<std::size_t>(size)};
}

}  // namespace

backend::Result<Certificates> MakeCertificates() {
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return backend::Fail("unable to generate keys");
  Cert ca = MakeCertificate("Qelmira API double CA", caKey.get(), nullptr, caKey.get(), 1, true);
  if (!ca) return backend::Fail("unable to make the CA certificate");
  Cert server = MakeCertificate("127.0.0.1", serverKey.get(), ca.get(), caKey.get(), 2, false);
  if (!server) return backend::Fail("unable to make the server certificate");
  return Certificates{std::move(server), std::move(serverKey), Pem(ca.get())};
}

}  // namespace apidouble
