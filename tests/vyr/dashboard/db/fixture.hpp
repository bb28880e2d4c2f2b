/*
 * Shared helpers and a gtest base for the store's tests. In SetUp, TreeTest gives each test a
 * fresh temporary directory as VYR_ETC_DIR, clears the database variables, resets czk onto a new
 * in-memory ZooKeeper, and creates the nodes from czk::kRootPath down to czk::kConfigPath in that
 * order, so SetParam can write under the config node. Tests then set parameters, the database
 * login and tls.config through the helper methods before they touch the store. TearDown drops the
 * open hook and the ZooKeeper connection and deletes the directory. The free helpers write files,
 * build a throwaway certificate and pull the code, message and first cause out of coded errors.
 */
#pragma once
// The package's tests read their settings the way the service does: the tree parameters from
// the in-memory ZooKeeper installed as the service's connection, the database address and
// login from DB_URI/DB_USER/DB_PASS (the tree's "dburi" left empty), and tls.config from a
// temporary VYR_ETC_DIR.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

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
#include "vyr/dashboard/db/datastore.hpp"
#include "vyr/shared/ctserr/error.hpp"
#include "vyr/shared/czk/czk.hpp"
#include "tests/support/scoped_env.hpp"

namespace dbtest {

namespace fs = std::filesystem;

using testsupport::ScopedEnv;

inline void WriteFile(const fs::path& path, std::string_view data) {
  // Creates missing parent directories first, so a file can be written under a directory a fresh
  // test root does not have yet, such as etc.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), data.size());
}

// A self-signed certificate and its key (P-256), PEM.
struct CertPair {
  std::string cert;
  std::string key;
};
inline CertPair MakeCertPair(const char* commonName) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Version value 2 selects an X.509 v3 certificate.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from now for 3600 seconds. The issuer is set to the subject below, and the certificate
  // is signed with its own key, which makes it self-signed.
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  EXPECT_GT(X509_sign(x, key, EVP_sha256()), 0);
  // Runs one PEM writer into a memory BIO and copies the text out before freeing the BIO, because
  // the data pointer belongs to the BIO.
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  };
  // A fresh P-256 key is generated on every call, so two pairs never share a key.
  CertPair pair{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }), pem([&](BIO* b) {
                  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
                })};
  X509_free(x);
  EVP_PKEY_free(key);
  return pair;
}

inline std::string ErrText(const errors::error& err) {
  return errors::Text(err);
}

// The code and message of a coded error, or "<not coded: text>".
inline std::string CodeAndMessage(const errors::error& err) {
  const ctserr::ErrorT* e = ctserr::AsErrorT(err);
  if (e == nullptr) return "<not coded: " + errors::Text(err) + ">";
  return e->Code().String() + ": " + e->Message();
}

// The first underlying error of a coded error.
inline errors::error Cause(const errors::error& err) {
  const ctserr::ErrorT* e = ctserr::AsErrorT(err);
  // Plain errors and coded errors without causes both give nullptr.
  return e != nullptr && !e->OrigErrs().empty() ? e->OrigErrs().front() : nullptr;
}

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so tmpl then holds the path of the created directory.
    char tmpl[] = "/tmp/db_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    env_.Set("VYR_ETC_DIR", (root_ / "etc").string());
    // Unset so that values from the surrounding environment cannot reach a test unless it calls
    // SetDatabase.
    for (const char* name : {"DB_URI", "DB_USER", "DB_PASS"}) env_.Unset(name);
    // Reset before the new fake connection is installed, so no state from an earlier test's server
    // carries over.
    czk::ResetForTesting();
    zk_ = std::make_unique<zk::FakeServer>();
    ASSERT_EQ(czk::SetConnForTesting(zk_->NewConn()), nullptr);
    for (std::string_view path : {czk::kRootPath, czk::kVyrPath, czk::kConfigPath}) {
      ASSERT_EQ(czk::initzNode(path, ""), nullptr);
    }
  }

  void TearDown() override {
    // Clears any open hook a test installed, so it cannot affect the next test.
    db::SetOpenForTesting(nullptr);
    czk::ResetForTesting();
    fs::remove_all(root_);
  }

  void SetParam(std::string_view name, std::string_view value) {
    ASSERT_EQ(czk::SetConfigParam(name, value), nullptr) << name;
  }
  // A parameter node the service may not read.
  void HideParam(std::string_view name) {
    const std::string path = std::string(czk::kConfigPath) + "/" + std::string(name);
    // A separate connection, authenticated as the default digest user, creates the node with an
    // ACL that grants all rights to "someoneelse" alone.
    std::shared_ptr<zk::Conn> conn = zk_->NewConn();
    ASSERT_EQ(conn->AddAuth("digest", std::string(czk::kDefaultDigestUser) + ":test"), nullptr);
    auto created = conn->Create(path, "x", zk::FlagPersistent,
                                zk::DigestACL(zk::PermAll, "someoneelse", "secret"));
    ASSERT_EQ(created.err, nullptr) << errors::Text(created.err);
  }
  void SetDatabase(const std::string& uri, const std::string& user, const std::string& pass) {
    env_.Set("DB_URI", uri);
    env_.Set("DB_USER", user);
    env_.Set("DB_PASS", pass);
  }
  void SetSecure(std::string_view flag, const std::string& ca, const std::string& cert,
                 const std::string& key) {
    // All four parameters are written on every call, so each case fully replaces the previous TLS
    // settings.
    SetParam("dbsecure", flag);
    SetParam("dbclientca", ca);
    SetParam("dbclientcert", cert);
    SetParam("dbclientkey", key);
  }
  // An empty text still writes the file, leaving an empty tls.config rather than none.
  void WriteTLSConfig(std::string_view text) { WriteFile(root_ / "etc" / "tls.config", text); }

  // Declared first: it captures the lines of the whole test.
  testsupport::LogCapture log_;
  ScopedEnv env_;
  fs::path root_;
  std::unique_ptr<zk::FakeServer> zk_;
};

}  // namespace dbtest
