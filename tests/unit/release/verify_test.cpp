/*
 * Checks that release verification accepts good input and answers bad input with an exact error
 * text. sign() and testPub() supply the two halves of the checked-in test key pair, and kDigest is
 * the digest the tests share. The signed message is the version, a colon and the lower-case hex
 * digest, so that form must stay the same here and in the release code.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/gofmt.h"
#include "config/home_fixture.h"
#include "release/hex.h"
#include "release/release.h"

namespace {

const std::string kKeyDir = VELTO_TEST_KEY_DIR;

// An unreadable file gives an empty string, which the length check in the table test catches.
// Trimming drops a line end that would spoil the 64-character length.
std::string testPub() {
  auto r = config::ReadFile(kKeyDir + "/test_release_key.pub");
  return r ? std::string(common::TrimSpace(*r)) : "";
}

// Signs msg with the checked-in test key; hex of the 64-byte signature.
std::string sign(const std::string& msg) {
  FILE* f = std::fopen((kKeyDir + "/test_release_key.pem").c_str(), "r");
  EXPECT_NE(f, nullptr);
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // No digest is named and the message goes in through a single call, as one-shot schemes such as
  // Ed25519 need. len goes in as the buffer size and comes back as the signature length.
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, k);
  EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(k);
  return release::HexEncode(std::string_view(reinterpret_cast<char*>(sig), len));
}

// SHA-256 of the four bytes "test", the content written to the package below.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An upper-case digest in the metadata passes because it is lowered before the check, while a
// signature made over upper-case text fails. Signature hex may be in either case, but 126 digits
// give 63 bytes and are refused.
TEST(VerifySignature, Table) {
  const std::string good = sign("1.2.3:" + kDigest);
  const std::string pub = testPub();
  ASSERT_EQ(pub.size(), 64u);
  struct Case {
    const char* name;
    std::string version, digest, sig, key, want;  // want "" = ok
  } cases[] = {
      {"good", "1.2.3", kDigest, good, pub, ""},
      {"meta digest in upper case", "1.2.3", upper(kDigest), good, pub, ""},
      {"signature hex in upper case decodes", "1.2.3", kDigest, upper(good), pub, ""},
      {"signed over upper-case digest", "1.2.3", upper(kDigest), sign("1.2.3:" + upper(kDigest)), pub,
       "signature verification failed"},
      {"other version", "1.2.4", kDigest, good, pub, "signature verification failed"},
      {"other digest", "1.2.3", std::string(64, 'a'), good, pub, "signature verification failed"},
      {"trailing newline", "1.2.3", kDigest, good + "\n", pub, "bad signature encoding"},
      {"empty", "1.2.3", kDigest, "", pub, "release is not signed"},
      {"blank", "1.2.3", kDigest, " \t\n", pub, "release is not signed"},
      {"short", "1.2.3", kDigest, good.substr(0, 126), pub, "bad signature encoding"},
      {"not hex", "1.2.3", kDigest, std::string(128, 'z'), pub, "bad signature encoding"},
      {"key not hex", "1.2.3", kDigest, good, std::string(64, 'x'), "bad public key"},
      {"key short", "1.2.3", kDigest, good, pub.substr(0, 62), "bad public key"},
      {"no key", "1.2.3", kDigest, good, "", "bad public key"},
  };
  for (const auto& c : cases) {
    auto st = release::VerifySignature(c.version, c.digest, c.sig, c.key);
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.name;
  }
}

class VerifyTest : public HomeTest {};

TEST_F(VerifyTest, SizeDigestAndSignature) {
  std::string pkg = home_ + "/pkg";
  write(pkg, "test");
  auto sum = release::Sha256File(pkg);
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, kDigest);
  const std::string pub = testPub();
  api::Meta m;
  m.Version = "1.2.3";
  m.Size = 4;
  m.Sha256 = upper(kDigest);
  m.Signature = sign("1.2.3:" + kDigest);
  // A size of zero or below means none was given, so it is not compared. The row of 64 'a' would
  // fail the signature too, so its text shows that the digest is compared first.
  struct Case {
    const char* name;
    int64_t size;
    std::string sha, want;
  } cases[] = {
      {"good", 4, upper(kDigest), ""},
      {"size not given", 0, kDigest, ""},
      {"negative size not given", -1, kDigest, ""},
      {"size mismatch", 5, kDigest, "size mismatch: 4 != 5"},
      {"digest mismatch", 4, std::string(64, 'a'), "sha256 mismatch"},
  };
  for (const auto& c : cases) {
    api::Meta x = m;
    x.Size = c.size;
    x.Sha256 = c.sha;
    auto st = release::Verify(pkg, x, pub);
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.name;
  }
  // m is valid in itself, so the empty key must be what causes this refusal.
  auto keyless = release::Verify(pkg, m, "");
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().text(), "no release key built into this program (build setting VELTO_RELEASE_PUBKEY)");
  auto missing = release::Verify(home_ + "/none", m, pub);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("no such file"), std::string::npos);
}

TEST(Verify, BuiltinKeyIsTheTestKeyInTestBuilds) {
  // The test build is configured with the checked-in test key; a build
  // without a key refuses every release (checked by the system tests).
  if (release::BuiltinKey().empty()) GTEST_SKIP() << "built without a release key";
  EXPECT_EQ(release::BuiltinKey(), testPub());
}

}  // namespace
