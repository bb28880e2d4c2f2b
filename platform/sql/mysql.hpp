#pragma once
// The MySQL/MariaDB driver, on MariaDB Connector/C with server-side prepared statements.
//
// Every connection runs in UTC (SET time_zone='+00:00' as its init command), speaks utf8mb4,
// never reconnects by itself (a dropped connection is the pool's business) and refuses LOAD
// DATA LOCAL. Times are bound as DATETIME in UTC and read back as sql::Time; integers as
// int64 (uint64 above INT64_MAX), floating point as double, DECIMAL, TIME and text as text.
// Statements are prepared once per connection and kept in a small LRU cache.
//
// Errors read as Go's MySQL driver prints them, "Error 1062 (23000): Duplicate entry 'x' for
// key 'uc_agent'", with the number available through sql::ServerErrorNumber. A connection is
// broken on 2006/2013/2055 (server gone, connection lost), on 2026 after the handshake (a TLS
// connection the server closed) or when the server shut it down (1053, 1927). The statement is sent
// again on a new connection only when it certainly did not run: the failure happened while
// preparing it (nothing is executed), on 2006 (the command could not be written), or in a ping. A
// 2013 during execution is returned as it is: the server may have applied the statement before the
// connection dropped. Before an idle connection is reused its socket is polled, without a round
// trip: a server that restarted has closed it, and it is replaced before any statement is sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"
#include "platform/sql/driver.hpp"

namespace sql::mysql {

// TLS with the server's certificate verified: chain to caFile, and the host name (or IP
// address) the connection dials.
struct TlsConfig {
  std::string caFile;    // trusted roots, PEM
  std::string certFile;  // client certificate, PEM; empty: none
  std::string keyFile;   // its private key, PEM
  // Protocol version bounds as TLS codes: 0x0301 TLS 1.0 ... 0x0304 TLS 1.3.
  std::uint16_t minVersion = 0x0303;
  std::uint16_t maxVersion = 0x0304;
};

struct Config {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;  // empty: connect at server level (no default database)
  std::chrono::seconds connectTimeout{10};
  // How long one read or write of a statement may wait for the server (0: for ever). A
  // statement that runs out fails as a lost connection, and the connection is discarded. The
  // server is given the same limit for each statement of the session (MariaDB:
  // max_statement_time; MySQL: max_execution_time, SELECTs only), so a statement given up on
  // stops there too; one stopped by the server fails with its error and the connection stays.
  // Connections also keep TCP keepalive on, so that a server that vanished is noticed while
  // a connection sits idle in the pool.
  std::chrono::seconds statementTimeout{60};
  std::optional<TlsConfig> tls;    // none: plain TCP, no TLS option at all
  std::size_t stmtCacheSize = 64;  // prepared statements kept per connection
};

std::shared_ptr<driver::Connector> NewConnector(Config cfg);

// Connector/C's list of allowed versions for the bounds, e.g. "TLSv1.2,TLSv1.3" for
// 0x0303..0x0304. Error when no known version lies between them.
struct TlsVersionList {
  std::string list;
  errors::error err;
};
TlsVersionList TlsVersions(std::uint16_t minVersion, std::uint16_t maxVersion);

// Splits "host:port" (or "[v6addr]:port") as net::SplitHostPort does, with the port as a
// number: a port that is not 0-65535 fails with "address ADDR: invalid port "p"".
struct HostPort {
  std::string host;
  unsigned port = 0;
  errors::error err;
};
HostPort SplitHostPort(std::string_view address);

}  // namespace sql::mysql
