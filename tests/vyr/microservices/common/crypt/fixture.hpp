#pragma once
// The package's tests run against the in-memory ZooKeeper, with the key directory
// ($VYR_ETC_DIR/certs) and the working directory (for .creds/.encVYRKey) in a temporary
// directory, and OpenSSL in the test making the key pair, wrapped keys and sealed values.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zk/zk.hpp"
#include "tests/support/log_capture.hpp"
#include "vyr/microservices/common/crypt/credkeymgmt.hpp"
#include "vyr/shared/ctserr/error.hpp"
#include "vyr/shared/czk/czk.hpp"
#include "vyr/shared/czk/gravimontinfo.hpp"
#include "tests/support/scoped_env.hpp"

namespace crypttest {

namespace fs = std::filesystem;

inline const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

inline std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)), 1);
  return out;
}

inline void WriteFile(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), data.size());
}

// The DER of key in an OpenSSL output structure ("type-specific" is PKCS #1 for RSA,
// "SubjectPublicKeyInfo", "PrivateKeyInfo").
inline std::string Der(EVP_PKEY* key, int selection, const char* structure) {
  OSSL_ENCODER_CTX* enc = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", structure, nullptr);
  unsigned char* data = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(enc, &data, &len), 1);
  OSSL_ENCODER_CTX_free(enc);
  std::string out(reinterpret_cast<const char*>(data), len);
  OPENSSL_free(data);
  return out;
}

// One PEM block with any label.
inline std::string Pem(const char* label, std::string_view der) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, label, "", U(der), static_cast<long>(der.size()));
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// The suite's key pair: made once per process (generation is slow).
struct KeyPair {
  EVP_PKEY* key = nullptr;
  std::string pubDer, privDer;  // PKCS #1
  std::string PublicPem() const { return Pem("RSA PUBLIC KEY", pubDer); }
  std::string PrivatePem() const { return Pem("RSA PRIVATE KEY", privDer); }
};

inline const KeyPair& Keys() {
  static const KeyPair* pair = [] {
    auto* p = new KeyPair;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
    EVP_PKEY_generate(ctx, &p->key);
    EVP_PKEY_CTX_free(ctx);
    p->pubDer = Der(p->key, EVP_PKEY_PUBLIC_KEY, "type-specific");
    p->privDer = Der(p->key, EVP_PKEY_KEYPAIR, "type-specific");
    return p;
  }();
  return *pair;
}

// RSA-OAEP (SHA-256, MGF1 SHA-256) of productKey under the suite's public key.
inline std::string Wrap(std::string_view productKey) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(Keys().key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
  std::size_t n = 0;
  EVP_PKEY_encrypt(ctx, nullptr, &n, U(productKey), productKey.size());
  std::string out(n, '\0');
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, U(productKey),
                             productKey.size()),
            1);
  EVP_PKEY_CTX_free(ctx);
  out.resize(n);
  return out;
}

// AES-GCM of plain under key: ciphertext, tag, nonce.
inline std::string Seal(std::string_view key, std::string_view plain) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                                                : EVP_aes_256_gcm();
  const std::string nonce = RandomBytes(12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string ct(plain.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(ct.data());
  int n = 0, last = 0;
  unsigned char tag[16];
  EVP_EncryptInit_ex(ctx, cipher, nullptr, U(key), U(nonce));
  EVP_EncryptUpdate(ctx, out, &n, U(plain), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out + n, &last);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  ct.resize(static_cast<std::size_t>(n + last));
  return ct + std::string(reinterpret_cast<const char*>(tag), 16) + nonce;
}

using testsupport::ScopedEnv;

// The product key's three states.
enum class KeyState { NotInstalled, Installed, Failed };

inline KeyState CurrentKeyState() {
  if (!vcrypt::VYRKey()->empty()) return KeyState::Installed;
  return vcrypt::PlainCredsAllowed() ? KeyState::NotInstalled : KeyState::Failed;
}

inline std::string ErrText(const errors::error& err) {
  return errors::Text(err);
}

class CryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/crypt_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    certs_ = root_ / "etc" / "certs";
    env_.Set("VYR_ETC_DIR", (root_ / "etc").string());
    for (const char* name : {"DB_URI", "DB_USER", "DB_PASS"}) env_.Unset(name);
    oldCwd_ = fs::current_path();
    fs::create_directories(root_ / "work");
    fs::current_path(root_ / "work");
    Restart();
  }

  // Back to a process that has just started: key files in place, no UUID, no local key file,
  // an empty tree with its skeleton, and the package's state reset.
  void Restart() {
    vcrypt::ResetForTesting();
    czk::ResetForTesting();
    env_.Unset("UUID");
    fs::remove_all(fs::current_path() / ".creds");
    WriteFile(certs_ / "epublickey.pem", Keys().PublicPem());
    WriteFile(certs_ / "eprivatekey.pem", Keys().PrivatePem());
    zk_ = std::make_unique<zk::FakeServer>();
    ASSERT_EQ(czk::SetConnForTesting(zk_->NewConn()), nullptr);
    for (std::string_view path : {czk::kRootPath, czk::kVyrPath, czk::kConfigPath}) {
      ASSERT_EQ(czk::initzNode(path, ""), nullptr);
    }
  }

  void TearDown() override {
    vcrypt::ResetForTesting();
    czk::ResetForTesting();
    fs::current_path(oldCwd_);
    fs::remove_all(root_);
  }

  void SetParam(std::string_view name, std::string_view value) {
    ASSERT_EQ(czk::SetConfigParam(name, value), nullptr) << name;
  }
  std::string Param(std::string_view name) {
    czk::ParamResult r = czk::GetConfigParam(name);
    EXPECT_EQ(r.err, nullptr) << name;
    return r.value;
  }
  // Gives a parameter node an ACL that lets the service read it but not write it, or (with
  // readable false) neither.
  void RestrictParam(std::string_view name, std::string_view value, bool readable) {
    std::vector<zk::ACL> acl = zk::DigestACL(zk::PermAll, "someoneelse", "secret");
    if (readable) {
      std::vector<zk::ACL> read = zk::DigestACL(zk::PermRead, czk::kDefaultDigestUser, "test");
      acl.insert(acl.end(), read.begin(), read.end());
    }
    const std::string path = std::string(czk::kConfigPath) + "/" + std::string(name);
    ASSERT_EQ(czk::ConnForTesting()->Create(path, value, zk::FlagPersistent, acl).err, nullptr);
  }
  void SetServerKey(std::string_view uuid, std::string_view data) {
    ASSERT_EQ(czk::czkGravimontInitCheck(), nullptr);
    ASSERT_EQ(czk::czkCreateNode(std::string(czk::kServerKeyPath) + "/" + std::string(uuid), data),
              nullptr);
  }
  void WriteKeyFile(std::string_view wrapped) {
    WriteFile(fs::current_path() / std::string(vcrypt::kKeyFilePath), wrapped);
  }
  // Installs productKey as the process's key through the "vyrkey" parameter.
  void InstallKey(std::string_view productKey) {
    SetParam("vyrkey", Wrap(productKey));
    ASSERT_EQ(vcrypt::InitVYRKeys(), nullptr);
    ASSERT_EQ(vcrypt::VYRKey()->view(), productKey);
  }

  // The log lines written since the test had seen mark of them.
  std::size_t Mark() const { return log_.Lines().size(); }
  std::vector<testsupport::LogLine> LinesSince(std::size_t mark) const {
    std::vector<testsupport::LogLine> all = log_.Lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
  }

  // Declared first: it captures the lines of the whole test.
  testsupport::LogCapture log_;
  ScopedEnv env_;
  fs::path root_, certs_, oldCwd_;
  std::unique_ptr<zk::FakeServer> zk_;
};

}  // namespace crypttest
