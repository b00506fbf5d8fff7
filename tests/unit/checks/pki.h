// Certificates for the TLS tests, made with OpenSSL in the test: a test
// authority and leaves with chosen names and validity windows, written as
// PEM files for the servers.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace checkstest {

// Creates a throwaway certificate authority and signs server certificates with it, leaving PEM
// files in the given directory for servers and clients to load. The constructor makes the
// authority's key and then its certificate, so leaf() can be called at any time afterwards. Both
// kinds of certificate come from make(), which fills in the fields, adds extensions through ext()
// and signs last. The object owns the authority's key and certificate; a leaf's are freed once
// written, and only the files remain.
class PKI {
 public:
  explicit PKI(std::string dir) : dir_(std::move(dir)) {
    caKey_ = newKey();
    // No issuer is passed, so the certificate names itself as issuer and is signed with its own
    // key.
    ca_ = make("velto test ca", {}, -3600, 30 * 86400, caKey_, nullptr, nullptr, true);
    writeCert(ca_, dir_ + "/ca.pem");
  }
  ~PKI() {
    X509_free(ca_);
    EVP_PKEY_free(caKey_);
  }

  // A leaf for `cn` with DNS names `sans`, valid from now+notBefore to
  // now+notAfter seconds, signed by the test authority (or by itself).
  // Writes <name>.pem (leaf, then the authority unless self-signed) and
  // <name>.key.
  void leaf(const std::string& name, const std::string& cn, const std::vector<std::string>& sans, long notBefore,
            long notAfter, bool selfSigned = false) {
    EVP_PKEY* key = newKey();
    X509* cert = selfSigned ? make(cn, sans, notBefore, notAfter, key, nullptr, nullptr, false)
                            : make(cn, sans, notBefore, notAfter, key, ca_, caKey_, false);
    // The leaf is written first and the authority appended, the order in which servers expect a
    // chain file. Mode "w" replaces an earlier file of the same name.
    writeCert(cert, dir_ + "/" + name + ".pem");
    if (!selfSigned) writeCert(ca_, dir_ + "/" + name + ".pem", "a");
    FILE* f = fopen((dir_ + "/" + name + ".key").c_str(), "w");
    // No cipher is given, so the key is stored unencrypted and a server can load it without a
    // passphrase.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  std::string ca() const { return dir_ + "/ca.pem"; }
  std::string cert(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

 private:
  // The caller owns the returned key and must free it.
  static EVP_PKEY* newKey() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) throw std::runtime_error("key generation failed");
    return k;
  }
  static void ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX c;
    X509V3_set_ctx_nodb(&c);
    // A certificate without an issuer is its own issuer in the extension context.
    X509V3_set_ctx(&c, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &c, nid, value.c_str());
    if (!e) throw std::runtime_error("bad extension " + value);
    // The certificate stores a copy, so the extension is freed here.
    X509_add_ext(cert, e, -1);
    X509_EXTENSION_free(e);
  }
  X509* make(const std::string& cn, const std::vector<std::string>& sans, long notBefore, long notAfter,
             EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool isCA) {
    X509* x = X509_new();
    // The field counts from zero: 2 means version 3, the version that allows extensions.
    X509_set_version(x, 2);
    // Each certificate gets a new number; the authority takes 2 and leaves count on from 3.
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial_);
    // Both offsets are seconds from now, so a negative one lies in the past. A negative notAfter
    // gives a certificate that has already expired.
    X509_gmtime_adj(X509_getm_notBefore(x), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(x), notAfter);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // The name is copied, so the CN has to be in place before a self-signed certificate takes it
    // as issuer.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : n);
    X509_set_pubkey(x, key);
    if (isCA) {
      ext(x, nullptr, NID_basic_constraints, "critical,CA:TRUE");
      ext(x, nullptr, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      ext(x, issuer, NID_basic_constraints, "CA:FALSE");
      ext(x, issuer, NID_ext_key_usage, "serverAuth");
      std::string alt;
      // Entries bring their own type prefix: "DNS:a.test" and "DNS:b.test" become
      // "DNS:a.test,DNS:b.test". With no entries the extension is left out altogether.
      for (const auto& s : sans) alt += (alt.empty() ? "" : ",") + s;
      if (!alt.empty()) ext(x, issuer, NID_subject_alt_name, alt);
    }
    // The signature covers all the fields above, so nothing may be changed after this.
    X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());
    return x;
  }
  static void writeCert(X509* x, const std::string& path, const char* mode = "w") {
    FILE* f = fopen(path.c_str(), mode);
    PEM_write_X509(f, x);
    fclose(f);
  }

  std::string dir_;
  EVP_PKEY* caKey_ = nullptr;
  X509* ca_ = nullptr;
  long serial_ = 1;
};

}  // namespace checkstest
