/*
 * Checks the local stack's MariaDB and ZooKeeper over TLS from the client side. The MariaDB test
 * connects with a verified server certificate and a client certificate, then reads single cells
 * through QueryCell to confirm queries work, the session is encrypted, the server charset is
 * utf8mb4 and the account may create a database. The ZooKeeper tests open a raw TLS connection
 * with Dial, once per version in kVersions, then speak ZooKeeper's length-framed binary protocol
 * by hand through Frame, Send and ReadFrame: a ConnectRequest and its response, then a
 * closeSession. ZkConn owns the socket and OpenSSL objects of each attempt.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/ossl/ossl.hpp"
#include "tests/support/stackenv.hpp"

namespace {

using testsupport::DbStack;
using testsupport::ZkStack;

// ---- MariaDB --------------------------------------------------------------------------

struct MysqlClose {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct ResultFree {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

// Column `column` of the first row of `sql`'s result, or the error's text.
struct Cell {
  std::string value;
  std::string err;
};
// Only the first row is read, and a NULL cell comes back as an empty value with no error.
Cell QueryCell(MYSQL* m, const char* sql, unsigned column = 0) {
  if (mysql_query(m, sql) != 0) return {"", mysql_error(m)};
  std::unique_ptr<MYSQL_RES, ResultFree> res(mysql_store_result(m));
  // A statement without a result set, such as CREATE DATABASE, gives a null result with
  // mysql_field_count 0, which counts as success with an empty error.
  if (!res) return {"", mysql_field_count(m) == 0 ? "" : mysql_error(m)};
  MYSQL_ROW row = mysql_fetch_row(res.get());
  // SHOW STATUS answers with name and value columns, so callers ask for column 1; a column past
  // the result's width is reported instead of read.
  if (row == nullptr || column >= mysql_num_fields(res.get())) return {"", "no such row or column"};
  return {row[column] != nullptr ? row[column] : "", ""};
}

TEST(StackMariaDB, TakesTheServiceOverVerifiedTls) {
  DbStack db = testsupport::RequireDbStack();
  std::unique_ptr<MYSQL, MysqlClose> m(mysql_init(nullptr));
  ASSERT_TRUE(m);
  // mysql_options takes pointers, so the values live in locals; the same 10 seconds bounds
  // connecting and each read, so a stalled server fails the test instead of hanging it.
  unsigned tcp = MYSQL_PROTOCOL_TCP, timeout = 10;
  my_bool verify = 1;
  mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &tcp);
  mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m.get(), MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_options(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(m.get(), MYSQL_OPT_SSL_CA, db.ca.c_str());
  mysql_options(m.get(), MYSQL_OPT_SSL_CERT, db.cert.c_str());
  mysql_options(m.get(), MYSQL_OPT_SSL_KEY, db.key.c_str());
  mysql_options(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  ASSERT_NE(mysql_real_connect(m.get(), db.host.c_str(), db.user.c_str(), db.pass.c_str(), nullptr,
                               db.port, nullptr, 0),
            nullptr)
      << "connect to " << db.host << ":" << db.port << ": " << mysql_error(m.get());

  Cell one = QueryCell(m.get(), "SELECT 1");
  EXPECT_EQ(one.err, "");
  EXPECT_EQ(one.value, "1");

  Cell ssl = QueryCell(m.get(), "SHOW SESSION STATUS LIKE 'Ssl_version'", 1);
  EXPECT_EQ(ssl.err, "");
  // Any value starting with TLSv1. passes, which covers both TLS 1.2 and 1.3.
  EXPECT_THAT(ssl.value, testing::StartsWith("TLSv1.")) << "the session is not encrypted";

  EXPECT_EQ(QueryCell(m.get(), "SELECT @@character_set_server").value, "utf8mb4");
  // The account may create the service's database.
  EXPECT_EQ(QueryCell(m.get(), "CREATE DATABASE IF NOT EXISTS QELDashboard").err, "");
}

// ---- ZooKeeper ------------------------------------------------------------------------

class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes the owned descriptor on destruction and on reset, so dialing again never leaks the
  // previous socket.
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int operator*() const { return fd_; }

 private:
  int fd_ = -1;
};

// Drains OpenSSL's whole error queue in order, joined by "; ", so errors of one step do not show
// up in the next message; an empty queue, as when the peer just closes, gives "connection closed".
std::string TlsErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += out.empty() ? "" : "; ";
    out += buf;
  }
  return out.empty() ? "connection closed" : out;
}

// A TLS connection to ZooKeeper's client port.
struct ZkConn {
  Fd fd;  // declared first: closed after the SSL objects are freed
  ossl::SslCtxPtr ctx;
  ossl::SslPtr ssl;
};

// Connects and shakes hands with the TLS version pinned; the error text, or "" on success.
// The server's certificate is checked against the CA and the address we dial.
std::string Dial(const ZkStack& zk, int version, bool clientCert, ZkConn& c) {
  // AF_UNSPEC lets the host resolve to IPv4 or IPv6; only the first address found is tried.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(zk.port);
  if (int rc = getaddrinfo(zk.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::string("resolve ") + zk.host + ": " + gai_strerror(rc);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> ai(found, freeaddrinfo);
  c.fd.reset(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
  if (*c.fd < 0) return std::string("socket: ") + std::strerror(errno);
  // A test never hangs on a silent server.
  timeval tv{10, 0};
  // The time-outs sit on the socket itself, so SSL_connect, SSL_read and SSL_write all fail after
  // 10 seconds instead of blocking.
  setsockopt(*c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(*c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(*c.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    return "connect " + zk.addr + ": " + std::strerror(errno);
  }

  c.ctx.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = c.ctx.get();
  // Setting min and max to the same value allows exactly one version, so the handshake shows
  // whether the server accepts that version.
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  // SSL_VERIFY_PEER with no callback makes the handshake fail when the server's chain does not
  // lead to the loaded CA.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, zk.ca.c_str(), nullptr) != 1) {
    return "CA " + zk.ca + ": " + TlsErrors();
  }
  // Without clientCert no certificate is loaded, so the client offers none, which the refusal test
  // relies on.
  if (clientCert && (SSL_CTX_use_certificate_chain_file(ctx, zk.cert.c_str()) != 1 ||
                     SSL_CTX_use_PrivateKey_file(ctx, zk.key.c_str(), SSL_FILETYPE_PEM) != 1)) {
    return "client certificate " + zk.cert + ": " + TlsErrors();
  }
  c.ssl.reset(SSL_new(ctx));
  SSL* ssl = c.ssl.get();
  // in6_addr is large enough for either family, so one buffer serves both inet_pton tries.
  in6_addr ip;
  bool isIp = inet_pton(AF_INET, zk.host.c_str(), &ip) == 1 ||
              inet_pton(AF_INET6, zk.host.c_str(), &ip) == 1;
  // An IP literal is matched against the certificate's IP entries; a name is matched against its
  // DNS names and also sent as SNI, which TLS does not allow for IP literals.
  if (isIp) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), zk.host.c_str());
  } else {
    SSL_set1_host(ssl, zk.host.c_str());
    SSL_set_tlsext_host_name(ssl, zk.host.c_str());
  }
  SSL_set_fd(ssl, *c.fd);
  if (SSL_connect(ssl) != 1) return "handshake: " + TlsErrors();
  return "";
}

// Appends v most significant byte first; 16 becomes 00 00 00 10.
void PutInt32(std::string& b, std::int32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>(v >> shift));
}
void PutInt64(std::string& b, std::int64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<char>(v >> shift));
}
// Reads bytes big-endian from offset at, which the caller keeps inside b; with 4 bytes the value
// is sign-extended through int32, so ff ff ff f5 reads as -11, not 4294967285.
std::int64_t GetInt(const std::string& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return bytes == 4 ? static_cast<std::int32_t>(v) : static_cast<std::int64_t>(v);
}

// Frames: a big-endian int32 length, then the record.
std::string Frame(const std::string& record) {
  std::string f;
  PutInt32(f, static_cast<std::int32_t>(record.size()));
  return f + record;
}

// A ConnectRequest for a new session: protocolVersion, lastZxidSeen, timeOut, sessionId,
// passwd (16 zero bytes), readOnly.
std::string ConnectRequest() {
  std::string r;
  // The fields add up to 4+8+4+8+4+16+1 = 45 bytes, so the framed request is 49 bytes; sessionId 0
  // asks for a new session.
  PutInt32(r, 0);
  PutInt64(r, 0);
  PutInt32(r, 10000);
  PutInt64(r, 0);
  PutInt32(r, 16);
  r.append(16, '\0');
  r.push_back('\0');
  return Frame(r);
}

std::string Send(SSL* ssl, const std::string& bytes) {
  // On a blocking socket SSL_write returns only once everything is written, so a positive result
  // means the whole buffer went.
  if (SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) <= 0) {
    return "write: " + TlsErrors();
  }
  return "";
}

// Reads one frame's record; the error text, or "" on success.
std::string ReadFrame(SSL* ssl, std::string& record) {
  // Loops because SSL_read may return fewer bytes than asked; zero or a negative result, including
  // the socket's 10-second time-out, ends with the error text.
  auto readExact = [&](std::string& out, std::size_t n) -> std::string {
    out.assign(n, '\0');
    for (std::size_t got = 0; got < n;) {
      int r = SSL_read(ssl, out.data() + got, static_cast<int>(n - got));
      if (r <= 0) return "read: " + TlsErrors();
      got += static_cast<std::size_t>(r);
    }
    return "";
  };
  std::string len;
  if (auto err = readExact(len, 4); !err.empty()) return err;
  std::int64_t n = GetInt(len, 0, 4);
  // A negative length or one over 1 MiB (1048576) is refused before the record buffer is
  // allocated.
  if (n < 0 || n > (1 << 20)) return "bad frame length " + std::to_string(n);
  return readExact(record, static_cast<std::size_t>(n));
}

struct TlsVersion {
  int version;
  const char* name;
};
// Each ZooKeeper test runs once per entry, so both TLS 1.2 and TLS 1.3 are exercised.
constexpr TlsVersion kVersions[] = {{TLS1_2_VERSION, "TLSv1.2"}, {TLS1_3_VERSION, "TLSv1.3"}};

TEST(StackZooKeeper, OpensASessionOverMutualTls) {
  ZkStack zk = testsupport::RequireZkStack();
  for (auto [version, name] : kVersions) {
    SCOPED_TRACE(name);
    ZkConn c;
    ASSERT_EQ(Dial(zk, version, true, c), "");
    EXPECT_STREQ(SSL_get_version(c.ssl.get()), name);

    ASSERT_EQ(Send(c.ssl.get(), ConnectRequest()), "");
    std::string resp;
    ASSERT_EQ(ReadFrame(c.ssl.get(), resp), "");
    // protocolVersion, timeOut, sessionId, passwd (length + 16 bytes), readOnly
    ASSERT_GE(resp.size(), 36u);
    // Offsets follow the response layout: timeOut at 4, sessionId at 8 (8 bytes), the passwd
    // length at 16 and its 16 bytes up to 36.
    EXPECT_GT(GetInt(resp, 4, 4), 0) << "session time-out";
    EXPECT_NE(GetInt(resp, 8, 8), 0) << "session id";
    EXPECT_EQ(GetInt(resp, 16, 4), 16) << "session password length";

    // closeSession (xid 1, type -11): a reply header with our xid and no error.
    std::string close;
    PutInt32(close, 1);
    PutInt32(close, -11);
    ASSERT_EQ(Send(c.ssl.get(), Frame(close)), "");
    std::string reply;
    ASSERT_EQ(ReadFrame(c.ssl.get(), reply), "");
    // A reply header is xid (4 bytes), zxid (8) and err (4), 16 bytes in all, so err sits at
    // offset 12.
    ASSERT_EQ(reply.size(), 16u);
    EXPECT_EQ(GetInt(reply, 0, 4), 1) << "xid";
    EXPECT_EQ(GetInt(reply, 12, 4), 0) << "err";
  }
}

TEST(StackZooKeeper, RefusesAClientWithoutCertificate) {
  ZkStack zk = testsupport::RequireZkStack();
  for (auto [version, name] : kVersions) {
    SCOPED_TRACE(name);
    ZkConn c;
    std::string err = Dial(zk, version, false, c);
    // Under TLS 1.2 the client certificate is asked for and checked within the handshake, so Dial
    // itself must fail.
    if (version == TLS1_2_VERSION) {
      EXPECT_NE(err, "") << "TLS 1.2 handshake without a client certificate succeeded";
    }
    // With TLS 1.3 the handshake completes on our side; the refusal arrives on the first read.
    if (err.empty()) err = Send(c.ssl.get(), ConnectRequest());
    std::string resp;
    if (err.empty()) err = ReadFrame(c.ssl.get(), resp);
    EXPECT_NE(err, "") << "the server answered a client without a certificate";
    // Leaves OpenSSL's error queue empty so nothing from this attempt carries into the next
    // version or test.
    ERR_clear_error();
  }
}

}  // namespace
