/*
 * Builds a throwaway PKI in memory: a self-signed CA and a server certificate it signs, both on
 * fresh P-256 keys, returned as PEM text. makeServerContext turns that text back into an OpenSSL
 * server context. newCert sets subject, validity and public key before adding extensions, because
 * the key identifiers are computed from those keys. check turns each OpenSSL failure into a
 * std::runtime_error that names the step.
 */
#include "testing/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace qm::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Passing the issuer lets the authority key identifier copy the issuer's subject key identifier.
  // For a self-signed certificate, issuer and subject are the same.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores its own copy, so the local extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert newCert(EVP_PKEY* key, const char* commonName, long serial, X509* issuer, EVP_PKEY* issuerKey,
             bool isCA) {
  Cert cert(X509_new(), &X509_free);
  check(cert != nullptr, "certificate");
  // Version value 2 encodes X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // The certificate is valid from one hour before creation to seven days after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // With no issuer, the certificate is self-signed: its issuer name is its own subject, and it is
  // signed with its own key.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (isCA) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

template <class Write>
std::string pem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(bio != nullptr && write(bio.get()), "PEM");
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
  // before the BIO is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(size));
}

}  // namespace

TestPki makeTestPki() {
  // Each CA gets a name of its own, so that one never stands in for another
  // when a client looks issuers up by name.
  unsigned char nonce[8];
  check(RAND_bytes(nonce, sizeof nonce) == 1, "random");
  std::string caName = "Quillmere test CA ";
  // Each random byte becomes two hex digits, high half first: byte 0x3c appends "3c", giving 16
  // digits for 8 bytes.
  for (unsigned char b : nonce)
    caName += "0123456789abcdef"[b >> 4], caName += "0123456789abcdef"[b & 0xf];
  Key caKey = newKey();
  Cert ca = newCert(caKey.get(), caName.c_str(), 1, nullptr, nullptr, true);
  Key serverKey = newKey();
  Cert server = newCert(serverKey.get(), "127.0.0.1", 2, ca.get(), caKey.get(), false);
  return {
      .caCertPem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()) == 1; }),
      .serverCertPem = pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()) == 1; }),
      .serverKeyPem = pem([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr,
                                        nullptr) == 1;
      }),
  };
}

SSL_CTX* makeServerContext(const TestPki& pki) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The memory BIOs read directly from the strings in pki, which must outlive these reads.
  auto load = [](const std::string& pem) { return BIO_new_mem_buf(pem.data(), int(pem.size())); };
  BIO* certBio = load(pki.serverCertPem);
  BIO* keyBio = load(pki.serverKeyPem);
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  bool ok = ctx && cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds its own references to the certificate and key, so the local ones are
  // released whether or not loading succeeded.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(certBio);
  BIO_free(keyBio);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("test certificates: TLS server setup failed");
  }
  return ctx;
}

}  // namespace qm::testing
