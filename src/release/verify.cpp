// Release verification: SHA-256 of the package and its Ed25519 signature.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>

#include <openssl/evp.h>

#include "common/gofmt.h"
#include "release/hex.h"
#include "release/release.h"

#ifndef VELTO_RELEASE_PUBKEY
// Checks a package file against the size, digest and signature its meta gives. Verify goes from
// the cheapest test to the dearest and stops at the first failure, each with its own message. The
// signature is never computed over the file itself: the digest comparison ties the file to the
// meta, and the signature then ties that digest to a version and a key. The hex helpers turn
// digests into text, and keys and signatures into bytes.
#define VELTO_RELEASE_PUBKEY ""
#endif
#ifndef VELTO_RELEASE_KEY_IS_TEST
#define VELTO_RELEASE_KEY_IS_TEST 0
#endif

namespace release {

std::string_view BuiltinKey() { return VELTO_RELEASE_PUBKEY; }
bool BuiltWithTestKey() { return VELTO_RELEASE_KEY_IS_TEST != 0; }

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Bytes are read as unsigned so that the shift cannot give a negative index into kHex: 0xAB
  // yields index 10, then 11, so "ab".
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

namespace {

// Returns -1 for a character that is no hex digit, which keeps it apart from the value 0.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Closes the file on every way out of Sha256File; a failed open leaves -1, which is skipped.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// An odd length or a foreign character gives nullopt, but an empty input decodes to an empty
// string, so callers check the decoded size too.
std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

common::Result<std::string> Sha256File(const std::string& path) {
  FdCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return common::Fail(common::ErrnoError("open " + path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return common::Fail("sha256 init failed");
  // The file passes through one 64 KiB buffer, so memory use does not grow with the package.
  std::string buf(1 << 16, '\0');
  while (true) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal can interrupt the read before it returns data; trying again loses nothing.
      if (errno == EINTR) continue;
      return common::Fail(common::ErrnoError("read " + path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

common::Status VerifySignature(std::string_view version, std::string_view digest,
                               std::string_view signature, std::string_view pubkeyHex) {
  auto key = HexDecode(pubkeyHex);
  // HexDecode accepts any even length, so the key's 32 bytes (64 digits) are checked here.
  if (!key || key->size() != 32) return common::Fail("bad public key");
  if (common::TrimSpace(signature).empty()) return common::Fail("release is not signed");
  auto sig = HexDecode(signature);
  if (!sig || sig->size() != 64) return common::Fail("bad signature encoding");
  // The digest is lowered to match the signed form: version 1.2 with digest "AB…" gives "1.2:ab…".
  std::string msg = std::string(version) + ":" + lower(digest);

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data()), key->size()),
      EVP_PKEY_free);
  if (!pkey) return common::Fail("bad public key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest type stays null because Ed25519 does its own hashing and OpenSSL takes no separate
  // one for it.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return common::Fail("signature verification failed");
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                            reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  // Only 1 means a match; 0 and negative results are both refused.
  if (ok != 1) return common::Fail("signature verification failed");
  return common::Ok();
}

common::Status Verify(const std::string& path, const api::Meta& meta) { return Verify(path, meta, BuiltinKey()); }

common::Status Verify(const std::string& path, const api::Meta& meta, std::string_view pubkeyHex) {
  // A build without a key trusts nothing rather than anything.
  if (pubkeyHex.empty())
    return common::Fail("no release key built into this program (build setting VELTO_RELEASE_PUBKEY)");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return common::Fail(common::ErrnoError("stat " + path, errno));
  // A size of zero or less counts as not given, and the digest alone then decides.
  if (meta.Size > 0 && st.st_size != meta.Size)
    return common::Fail("size mismatch: {} != {}", static_cast<int64_t>(st.st_size), meta.Size);
  auto sum = Sha256File(path);
  if (!sum) return common::Fail(sum.error());
  if (*sum != lower(meta.Sha256)) return common::Fail("sha256 mismatch");
  // The digest passed on is the meta's, which the comparison above has shown equal to the file's;
  // without that step the signature would say nothing about the file.
  return VerifySignature(meta.Version, meta.Sha256, meta.Signature, pubkeyHex);
}

}  // namespace release
