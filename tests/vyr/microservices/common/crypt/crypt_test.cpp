/*
 * Tests the vcrypt key handling: choosing the key-file directory, reading PKCS #1 RSA keys from
 * PEM files, unwrapping a product key with the private key, and opening AES-GCM sealed values.
 * Each test runs on the CryptTest fixture, which puts a fresh key pair in $VYR_ETC_DIR/certs under
 * a temporary root and resets the package state. Error texts are compared exactly. Log lines are
 * checked through Mark and LinesSince, so only lines written by the call under test count.
 */
#include "vyr/microservices/common/crypt/crypt.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/vyr/microservices/common/crypt/fixture.hpp"
#include "vyr/microservices/common/crypt/credenc.hpp"

namespace crypttest {
namespace {

using testsupport::LogLine;

// A non-empty argument is returned unchanged. An empty one gives $VYR_ETC_DIR/certs, which the
// fixture has created by writing the key files there. When $VYR_ETC_DIR points at a directory that
// does not exist, the result falls back to "/certs".
TEST_F(CryptTest, KeyFileDirPrefersTheArgumentThenEtcCertsThenSlashCerts) {
  EXPECT_EQ(vcrypt::KeyFileDir("/some/dir"), "/some/dir");
  EXPECT_EQ(vcrypt::KeyFileDir(""), certs_.string());
  env_.Set("VYR_ETC_DIR", (root_ / "no-such-etc").string());
  EXPECT_EQ(vcrypt::KeyFileDir(""), "/certs");
}

// Without $VYR_ETC_DIR/certs both key files are looked for in /certs; shown by the path in the
// read error, so that nothing has to be written there.
TEST_F(CryptTest, MissingEtcCertsReadsBothKeyFilesFromSlashCerts) {
  struct stat st {};
  // A real /certs could hold key files, and then the read would not fail with the expected text.
  if (::stat("/certs", &st) == 0) GTEST_SKIP() << "/certs exists on this machine";
  env_.Set("VYR_ETC_DIR", (root_ / "no-such-etc").string());
  EXPECT_EQ(ErrText(vcrypt::ReadPublicFromKeyFiles("").err),
            "ErrConfigWriteFailed: Failed to read public key, "
            "open /certs/epublickey.pem: no such file or directory");
  EXPECT_EQ(ErrText(vcrypt::ReadPrivateFromKeyFiles("").err),
            "ErrConfigWriteFailed: Failed to read private key, "
            "open /certs/eprivatekey.pem: no such file or directory");
}

TEST_F(CryptTest, KeyFiles) {
  const KeyPair& k = Keys();
  const std::string spki = Der(k.key, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
  const std::string pkcs8 = Der(k.key, EVP_PKEY_KEYPAIR, "PrivateKeyInfo");
  const std::string keyDir = (root_ / "keys").string();
  struct Case {
    const char* name;
    bool isPublic;
    std::optional<std::string> content;  // nullopt: no file
    std::string want;                    // error text; empty: a key
  };
  // Only the first PEM block is used, and its label is not checked ("CERTIFICATE" still parses).
  // Text before the block is skipped. Only PKCS #1 DER is accepted: SubjectPublicKeyInfo and PKCS
  // #8 are refused, and so are two stray trailing bytes.
  const Case cases[] = {
      {"public", true, k.PublicPem(), ""},
      {"private", false, k.PrivatePem(), ""},
      {"any label", true, Pem("CERTIFICATE", k.pubDer), ""},
      {"text around, later blocks ignored", true,
       "header text\n" + k.PublicPem() + "trailer\n" + Pem("PUBLIC KEY", spki), ""},
      {"public missing", true, std::nullopt,
       "ErrConfigWriteFailed: Failed to read public key, open " + keyDir +
           "/epublickey.pem: no such file or directory"},
      {"private missing", false, std::nullopt,
       "ErrConfigWriteFailed: Failed to read private key, open " + keyDir +
           "/eprivatekey.pem: no such file or directory"},
      {"public no block", true, "not a PEM file\n",
       "ErrConfigWriteFailed: Failed to decode public key"},
      {"private no block", false, "", "ErrConfigWriteFailed: Failed to decode private key"},
      {"SubjectPublicKeyInfo", true, Pem("PUBLIC KEY", spki),
       "ErrConfigWriteFailed: Failed to parse public key, x509: failed to parse public key (use "
       "ParsePKIXPublicKey instead for this key format)"},
      {"PKCS #8", false, Pem("PRIVATE KEY", pkcs8),
       "ErrConfigWriteFailed: Failed to parse private key, x509: failed to parse private key "
       "(use ParsePKCS8PrivateKey instead for this key format)"},
      {"private key as public", true, Pem("RSA PUBLIC KEY", k.privDer),
       "ErrConfigWriteFailed: Failed to parse public key, x509: malformed PKCS #1 public key"},
      {"public key as private", false, Pem("RSA PRIVATE KEY", k.pubDer),
       "ErrConfigWriteFailed: Failed to parse private key, x509: malformed PKCS #1 private key"},
      {"trailing data", true, Pem("RSA PUBLIC KEY", k.pubDer + std::string(2, '\0')),
       "ErrConfigWriteFailed: Failed to parse public key, asn1: syntax error: trailing data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty directory keeps an earlier case's file from being found, for example
    // by "public missing".
    fs::remove_all(keyDir);
    fs::create_directories(keyDir);
    const char* file = c.isPublic ? "epublickey.pem" : "eprivatekey.pem";
    if (c.content) WriteFile(fs::path(keyDir) / file, *c.content);
    // On success nothing is logged. On failure exactly one error line is logged, with the same
    // text the returned error carries.
    const std::size_t mark = Mark();
    vcrypt::KeyResult r = c.isPublic ? vcrypt::ReadPublicFromKeyFiles(keyDir)
                                     : vcrypt::ReadPrivateFromKeyFiles(keyDir);
    if (c.want.empty()) {
      ASSERT_EQ(r.err, nullptr) << ErrText(r.err);
      ASSERT_NE(r.key, nullptr);
      // EVP_PKEY_eq gives 1 when the key read from the file matches the suite's key pair.
      EXPECT_EQ(EVP_PKEY_eq(r.key.get(), k.key), 1);
      EXPECT_TRUE(LinesSince(mark).empty());
    } else {
      EXPECT_EQ(r.key, nullptr);
      EXPECT_EQ(ErrText(r.err), c.want);
      EXPECT_EQ(LinesSince(mark), (std::vector<LogLine>{{"error", c.want}}));
    }
  }
}

// Wrap uses RSA-OAEP with SHA-256 under the suite's public key, so the unwrap must use the
// matching private key from certs_.
TEST_F(CryptTest, UnwrapVYRKey) {
  const std::string productKey = RandomBytes(32);
  vcrypt::SecretResult r = vcrypt::UnwrapVYRKey(Wrap(productKey));
  ASSERT_EQ(r.err, nullptr) << ErrText(r.err);
  EXPECT_EQ(r.key.view(), productKey);

  // The private key is held after the first load.
  fs::remove(certs_ / "eprivatekey.pem");
  EXPECT_EQ(vcrypt::UnwrapVYRKey(Wrap(productKey)).key.view(), productKey);

  std::string altered = Wrap(productKey);
  // Flipping one bit in byte 10 of the RSA ciphertext breaks OAEP decoding. The failure is
  // reported as ErrInternalError, and the last log line repeats it.
  altered[10] ^= 1;
  r = vcrypt::UnwrapVYRKey(altered);
  EXPECT_TRUE(r.key.empty());
  EXPECT_EQ(ErrText(r.err),
            "ErrInternalError: Failed to decrypt vyrKey, crypto/rsa: decryption error");
  EXPECT_EQ(log_.Lines().back(), (LogLine{"error", ErrText(r.err)}));
}

// Restart has cleared any cached private key, so removing the file before the first unwrap shows
// the read error. It keeps its ErrConfigWriteFailed code and is not rewrapped as a decryption
// error.
TEST_F(CryptTest, UnwrapWithoutPrivateKeyFileReturnsTheReadError) {
  fs::remove(certs_ / "eprivatekey.pem");
  vcrypt::SecretResult r = vcrypt::UnwrapVYRKey(Wrap(RandomBytes(16)));
  EXPECT_TRUE(r.key.empty());
  EXPECT_EQ(ErrText(r.err), "ErrConfigWriteFailed: Failed to read private key, open " +
                                (certs_ / "eprivatekey.pem").string() +
                                ": no such file or directory");
}

// Seal picks AES-128, AES-192 or AES-256 by key length and appends a 16-byte tag and a 12-byte
// nonce. The empty plaintext checks that a value holding only tag and nonce opens to "".
TEST_F(CryptTest, DecryptGCMOpensEachKeySize) {
  for (std::size_t size : {16, 24, 32}) {
    const std::string key = RandomBytes(size);
    for (std::string_view plain : {std::string_view("s3cret pa55"), std::string_view()}) {
      vcrypt::TextResult r = vcrypt::DecryptGCM(Seal(key, plain), key);
      ASSERT_EQ(r.err, nullptr) << size << ": " << ErrText(r.err);
      EXPECT_EQ(r.text, plain);
    }
  }
  const std::string key = RandomBytes(32);
  const std::string sealed = Seal(key, "pw");
  const std::size_t mark = Mark();
  ASSERT_EQ(vcrypt::DecryptGCM(sealed, key).err, nullptr);
  // The debug lines report the input length and the key length: "pw" is 2 bytes, plus 16 of tag
  // and 12 of nonce, giving 30.
  EXPECT_EQ(LinesSince(mark),
            (std::vector<LogLine>{{"debug", "Before Decrypt: 30\n"}, {"debug", "Key: 32\n"}}));
}

TEST_F(CryptTest, DecryptGCMRefusals) {
  const std::string key = RandomBytes(32);
  const std::string sealed = Seal(key, "a credential");
  const std::string authFailed = "cipher: message authentication failed";
  auto flip = [&](std::size_t at) {
    std::string s = sealed;
    s[at] ^= 0x01;
    return s;
  };
  struct Case {
    const char* name;
    std::string value;
    std::string key;
    std::string want;
    bool logged;
  };
  // For "a credential" the sealed value is 40 bytes: ciphertext 0–11, tag 12–27, nonce 28–39. So
  // size-13 hits the tag's last byte. The length check refuses only values under 16 bytes, without
  // an error log line; 16 to 28 bytes fail authentication instead. A 10-byte key is refused before
  // the length check, with no code prefix, as "x" shows.
  const Case cases[] = {
      {"first byte changed", flip(0), key, authFailed, true},
      {"last byte (nonce) changed", flip(sealed.size() - 1), key, authFailed, true},
      {"tag changed", flip(sealed.size() - 13), key, authFailed, true},
      {"nonce first", sealed.substr(sealed.size() - 12) + sealed.substr(0, sealed.size() - 12), key,
       authFailed, true},
      {"wrong key", sealed, RandomBytes(32), authFailed, true},
      {"15 bytes", sealed.substr(0, 15), key,
       "ErrInternalError: Failed to decrypt, ciphertext too short", false},
      {"16 bytes", sealed.substr(0, 16), key, authFailed, true},
      {"27 bytes", RandomBytes(27), key, authFailed, true},
      {"28 bytes", RandomBytes(28), key, authFailed, true},
      {"empty", "", key, "ErrInternalError: Failed to decrypt, ciphertext too short", false},
      {"key of 10 bytes", sealed, RandomBytes(10), "crypto/aes: invalid key size 10", false},
      {"key of 10 bytes, short value", "x", RandomBytes(10), "crypto/aes: invalid key size 10",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = Mark();
    vcrypt::TextResult r = vcrypt::DecryptGCM(c.value, c.key);
    EXPECT_EQ(ErrText(r.err), c.want);
    EXPECT_EQ(r.text, "");
    std::vector<LogLine> errors;
    // DecryptGCM also writes debug lines, so only error-level lines are compared.
    for (const LogLine& l : LinesSince(mark)) {
      if (l.level == "error") errors.push_back(l);
    }
    if (c.logged) {
      EXPECT_EQ(errors, (std::vector<LogLine>{{"error", "Failed to decrypt : " + c.want + "\n"}}));
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
}

}  // namespace
}  // namespace crypttest
