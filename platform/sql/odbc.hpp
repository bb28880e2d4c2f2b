#pragma once
// The ODBC driver (unixODBC), used for Microsoft SQL Server through the FreeTDS ODBC driver.
// "?" markers are native ODBC. Values are bound with SQLBindParameter (text as NVARCHAR, so
// that Unicode survives, times as SQL_TYPE_TIMESTAMP in UTC) and read with SQLGetData (text
// of any length; date-time columns as sql::Time read as UTC; DECIMAL and NUMERIC as text).
// A query moves past leading results without columns, so a batch such as
// "INSERT ...; select SCOPE_IDENTITY()" returns the rows of its SELECT.
//
// Errors read "SQLSTATE 23000, error 2627: [FreeTDS][SQL Server]Violation of ..." (the
// native error is sql::ServerErrorNumber). SQLSTATE 08S01, 08003 and 08007 mean a broken
// connection. The statement is sent again on a new connection only when preparing it failed
// that way (nothing ran). Before reuse a connection is asked whether it is dead
// (SQL_ATTR_CONNECTION_DEAD) and, when it has been idle for 250 ms or more, pinged: a
// connection the server dropped during a restart is replaced before any statement is sent.
//
// Microsoft SQL Server connection strings (the go-mssqldb "key=value;..." form) translate to
// FreeTDS with TranslateMsSql; see there.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/sql/driver.hpp"

namespace sql::odbc {

// A FreeTDS configuration section that a connection string names with "Servername": the
// only way FreeTDS 1.3 takes a CA file and the host-name check for one connection.
struct FreeTdsSection {
  std::string name;  // "vyr-" and a hash of the body
  std::string body;  // "option = value" lines
  bool operator==(const FreeTdsSection&) const = default;
};

struct Config {
  std::string connString;                // for SQLDriverConnect
  std::chrono::seconds loginTimeout{0};  // SQL_ATTR_LOGIN_TIMEOUT; 0: none
  // SQL_ATTR_QUERY_TIMEOUT of every statement and SQL_ATTR_CONNECTION_TIMEOUT of the
  // connection (how long a statement or a reply may take); 0: none.
  std::chrono::seconds statementTimeout{60};
  std::vector<FreeTdsSection> freetds;  // sections connString refers to
  std::size_t stmtCacheSize = 64;       // prepared statements kept per connection
};

// Before the first connection that needs FreeTDS sections, they are written to a private
// freetds.conf (in a directory of its own under TMPDIR, removed at exit) and FREETDSCONF is
// pointed at it. An existing FREETDSCONF file is copied at the top of the private one.
std::shared_ptr<driver::Connector> NewConnector(Config cfg);

// Builds "key=value;..." with every value written so that neither unixODBC nor the driver
// can read more keys out of it: in braces, or bare when it holds a "}" (the driver manager
// ends a braced value at the first "}"). A value that would need both forms (a "}" and a ";"
// or a leading "{") cannot be passed safely and is an error naming its key.
struct ConnString {
  std::string text;
  errors::error err;
};
ConnString BuildConnString(const std::vector<std::pair<std::string, std::string>>& pairs);

// Where the FreeTDS ODBC driver and the system's trusted roots live.
struct MsSqlOptions {
  std::string driverPath = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";
  std::string systemRoots = "/etc/ssl/certs/ca-certificates.crt";
};

// Translates a Microsoft SQL Server connection string as the go-mssqldb driver reads it
// (";"-separated key=value pairs, keys case-insensitive and trimmed, the last of a key
// winning, pairs without "=" ignored, a value optionally in double or single quotes with the
// quote doubled inside) into an ODBC configuration for FreeTDS that means the same:
//   server host[\instance]   -> Server (or the FreeTDS section's host and instance)
//   port (default 1433)      -> Port; ignored with an instance, as go-mssqldb does
//   user id, password        -> UID, PWD
//   database                 -> Database
//   app name, workstation id -> APP, WSID
//   encrypt: absent/false    -> Encryption=request (TLS for the login only)
//            true            -> Encryption=require (TLS throughout)
//            disable         -> Encryption=off (no TLS)
//   certificate verification (encrypt given and trustservercertificate not true): a FreeTDS
//            section with "ca file" (the "certificate" file, else the system roots) and
//            "check certificate hostname = yes"; go-mssqldb trusts any certificate when
//            encrypt is absent
//   dial timeout (default 15), connection timeout (default 0 = none) -> the login timeout,
//            the smaller of the two that are set
// TDS 7.4 and UTF-8 are always asked for. Unknown keys are ignored, as go-mssqldb does;
// "encrypt=strict" and a "hostnameincertificate" naming another host are refused, since
// FreeTDS 1.3 cannot honour them. An empty server (or "." or "(local)") is localhost.
struct MsSqlTranslation {
  Config config;
  errors::error err;
};
MsSqlTranslation TranslateMsSql(std::string_view connString, const MsSqlOptions& options = {});

// A value for such a string, quoted so that it reads back unchanged whatever it holds and no
// character of it can end the pair: in double quotes, a double quote doubled.
[[nodiscard]] std::string QuoteMsSqlValue(std::string_view value);

}  // namespace sql::odbc
