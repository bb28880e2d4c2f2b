/*
 * Turns the stored database credentials into connection settings for MS SQL or MySQL and opens the
 * pool through the matching driver. Each connection string comes from one builder: MS SQL gets a
 * key=value text that is later translated to an ODBC config, and MySQL gets a DSN text plus
 * structured options. TLS configurations are kept under a name in a process-wide registry, and
 * MySQLConfigFor looks that name up when a secure MySQL connection opens, so RegisterTLSConfig
 * must run first. A test hook can replace the drivers. The registry and the hook each sit behind
 * their own mutex.
 */
#include "vyr/dashboard/db/utils.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/context/duration.hpp"
#include "platform/sql/odbc.hpp"
#include "platform/text/ascii.hpp"
#include "vyr/microservices/common/crypt/credenc.hpp"
#include "vyr/shared/clog/clog.hpp"

namespace db {
namespace {

constexpr unsigned kDefaultMySQLPort = 3306;

// The MySQL options of an address: host and port apart. An address that does not split is
// kept whole as the host, so that the connection attempt fails on it, as dialling it would.
sql::mysql::Config mysqlOptions(std::string_view address, std::string_view user,
                                std::string_view password, std::string_view database) {
  sql::mysql::Config cfg;
  sql::mysql::HostPort hp = sql::mysql::SplitHostPort(address);
  if (hp.err) {
    cfg.host = std::string(address);
    cfg.port = kDefaultMySQLPort;
  } else {
    cfg.host = std::move(hp.host);
    cfg.port = hp.port;
  }
  cfg.user = std::string(user);
  cfg.password = std::string(password);
  cfg.database = std::string(database);
  return cfg;
}

// Reads "dbconnparam"; logs a failure.
vcrypt::TextResult connParam() {
  vcrypt::TextResult param = vcrypt::GetDBConnParam();
  if (param.err) {
    const clog::LogFields log{.module = "MGMT", .action = "INIT", .err = param.err};
    log.Errorf("Error while getting database conn param: %s", param.err);
  }
  return param;
}

// The connection string of the server (no dbName) or of one database on it. MS SQL's
// database-level string also sets its connect and dial time-outs.
ConnectionString connectionString(DatastoreType type, std::string_view address,
                                  std::string_view user, std::string_view password,
                                  std::optional<std::string_view> dbName, bool secure) {
  // A failure to read the parameter aborts the whole string: only the error is returned, with
  // empty text.
  vcrypt::TextResult param = connParam();
  if (param.err) return {.err = std::move(param.err)};
  ConnectionString out;
  // For example, a secure database-level string reads address;user
  // id=…;password=…;database=…;connection timeout=0;encrypt=true;dial timeout=30, with the
  // parameter text appended verbatim and no separator of its own.
  if (type == DatastoreMSSQL) {
    out.text.append(address).append(";user id=").append(sql::odbc::QuoteMsSqlValue(user));
    out.text.append(";password=").append(sql::odbc::QuoteMsSqlValue(password));
    if (dbName) {
      out.text.append(";database=").append(sql::odbc::QuoteMsSqlValue(*dbName));
      out.text.append(";connection timeout=0");
    }
    if (secure) out.text += ";encrypt=true";
    if (dbName) out.text += ";dial timeout=30";
    out.text += param.text;
    return out;
  }
  // Form user:password@tcp(address)/dbName. Unlike the MS SQL branch, user and password are not
  // quoted. Only out.mysql and out.tlsConfig reach the driver, through MySQLConfigFor.
  out.text.append(user).append(":").append(password).append("@tcp(").append(address).append(")/");
  out.text.append(dbName.value_or(""));
  out.mysql = mysqlOptions(address, user, password, dbName.value_or(""));
  if (secure) {
    // The name here is the key MySQLConfigFor looks up, so the config must already be registered
    // under it.
    out.text.append("?tls=").append(kTLSConfigName);
    out.tlsConfig = std::string(kTLSConfigName);
  }
  return out;
}

struct TLSRegistry {
  std::mutex mu;
  std::map<std::string, sql::mysql::TlsConfig, std::less<>> configs;
};

TLSRegistry& tlsRegistry() {
  static auto& registry = *new TLSRegistry;  // never destroyed: used until the process ends
  return registry;
}

std::mutex gHooksMu;
// When set, OpenDB calls this instead of the real drivers.
OpenFunc gOpenForTesting;

// The MS SQL text is parsed into an ODBC config. For MySQL the text is ignored and the structured
// options are used.
OpenResult openWithDrivers(DatastoreType type, const ConnectionString& conn) {
  if (type == DatastoreMSSQL) {
    sql::odbc::MsSqlTranslation odbc = sql::odbc::TranslateMsSql(conn.text);
    if (odbc.err) return {nullptr, odbc.err};
    odbc.config.statementTimeout = conn.statementTimeout;
    return {sql::OpenDB(sql::odbc::NewConnector(std::move(odbc.config))), nullptr};
  }
  MySQLConfig mysql = MySQLConfigFor(conn);
  if (mysql.err) return {nullptr, mysql.err};
  return {sql::OpenDB(sql::mysql::NewConnector(std::move(mysql.config))), nullptr};
}

}  // namespace

// Any type other than MS SQL maps to "mysql".
std::string_view DriverName(DatastoreType type) noexcept {
  return type == DatastoreMSSQL ? "mssql" : "mysql";
}

// A colon marks a MySQL host:port address; an address without one is taken as MS SQL.
DatastoreType DatastoreTypeOf(std::string_view address) noexcept {
  return address.find(':') != std::string_view::npos ? DatastoreMySQL : DatastoreMSSQL;
}

// Exact and case-sensitive: "Yes" or "true" are not secure.
bool IsSecure(std::string_view dbsecure) noexcept {
  return dbsecure == "yes";
}

DBInfo getDBInfo() {
  vcrypt::DBCreds creds = vcrypt::GetDBCreds();
  DBInfo info;
  // The type is derived before the address is moved out of creds.
  info.type = DatastoreTypeOf(creds.address);
  info.address = std::move(creds.address);
  info.user = std::move(creds.user);
  info.password = std::move(creds.password);
  info.err = std::move(creds.err);
  return info;
}

ConnectionString getConnectionString(DatastoreType type, std::string_view address,
                                     std::string_view user, std::string_view password,
                                     bool secure) {
  return connectionString(type, address, user, password, std::nullopt, secure);
}

ConnectionString getDBConnectionString(DatastoreType type, std::string_view address,
                                       std::string_view user, std::string_view password,
                                       std::string_view dbName, bool secure) {
  return connectionString(type, address, user, password, dbName, secure);
}

// Unparsable or negative text yields nullopt, and fractions round up: 1.5 s becomes 2 s, while 0
// stays 0.
std::optional<std::chrono::seconds> ParseStatementTimeout(std::string_view text) {
  const auto d = context::ParseDuration(text);
  if (!d || d->count() < 0) return std::nullopt;
  return std::chrono::ceil<std::chrono::seconds>(*d);
}

// dbName is spliced in as given. MS SQL both compares it as a name literal and brackets it as an
// identifier.
std::string getCreateDBQuery(DatastoreType type, std::string_view dbName) {
  std::string q;
  if (type == DatastoreMSSQL) {
    q.append("IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'").append(dbName);
    q.append("') BEGIN CREATE DATABASE [").append(dbName).append("] END");
    return q;
  }
  return q.append("CREATE DATABASE IF NOT EXISTS ").append(dbName);
}

// Registering an existing name replaces its earlier config.
void RegisterTLSConfig(std::string_view name, const sql::mysql::TlsConfig& config) {
  TLSRegistry& r = tlsRegistry();
  std::lock_guard lk(r.mu);
  r.configs.insert_or_assign(std::string(name), config);
}

// The statement timeout is copied even without TLS. An unknown name returns an error alongside a
// config with no TLS set.
MySQLConfig MySQLConfigFor(const ConnectionString& conn) {
  MySQLConfig out{conn.mysql, nullptr};
  out.config.statementTimeout = conn.statementTimeout;
  if (conn.tlsConfig.empty()) return out;
  TLSRegistry& r = tlsRegistry();
  std::lock_guard lk(r.mu);
  auto it = r.configs.find(conn.tlsConfig);
  if (it == r.configs.end()) {
    out.err = errors::New("invalid value / unknown config name: " + conn.tlsConfig);
    return out;
  }
  out.config.tls = it->second;
  return out;
}

// The hook is copied under the lock and called outside it, so a concurrent SetOpenForTesting
// neither blocks on the open nor destroys the hook mid-call.
OpenResult OpenDB(DatastoreType type, const ConnectionString& conn) {
  OpenFunc hook;
  {
    std::lock_guard lk(gHooksMu);
    hook = gOpenForTesting;
  }
  return hook ? hook(type, conn) : openWithDrivers(type, conn);
}

// An empty OpenFunc restores the real drivers.
void SetOpenForTesting(OpenFunc open) {
  std::lock_guard lk(gHooksMu);
  gOpenForTesting = std::move(open);
}

// {"a","b"} gives "a,b", and an empty span gives "".
std::string JoinCapabilities(std::span<const std::string> capabilities) {
  std::string out;
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    if (i > 0) out += ',';
    out += capabilities[i];
  }
  return out;
}

// The result is never empty: "" gives {""} and "a,,b" gives {"a","","b"}. So joining an empty list
// and splitting it back yields one empty capability, and a capability that contains a comma comes
// back as two.
record::Slice<std::string> SplitCapabilities(std::string_view stored) {
  record::Slice<std::string> out = record::Slice<std::string>::Empty();
  for (;;) {
    const std::size_t comma = stored.find(',');
    out.emplace_back(stored.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    stored.remove_prefix(comma + 1);
  }
}

std::string NewUUID(RandomSource source) {
  unsigned char b[16];
  // A return of 1 is success, as with RAND_bytes. Anything else ends the process with code 2 and
  // no unwinding.
  if (source(b, sizeof b) != 1) {
    std::fputs("panic: random source failed while generating a UUID\n", stderr);
    std::fflush(stderr);
    std::_Exit(2);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex layout.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += text::kHexLower[b[i] >> 4];
    out += text::kHexLower[b[i] & 0x0f];
  }
  return out;
}

// Valid is cleared first, so a failed parse or a value of any other kind (null included) leaves it
// false. Only a text that fails to parse returns an error, and Time is then left unchanged.
errors::error NullTime::Scan(const sql::Value& value) {
  Valid = false;
  switch (value.kind()) {
    case sql::Value::Kind::Time:
      Time = value.TimeValue();
      Valid = true;
      return nullptr;
    case sql::Value::Kind::Text: {
      sql::ParsedTime parsed = sql::ParseDateTime(value.Text());
      if (parsed.err) return parsed.err;
      Time = parsed.time;
      Valid = true;
      return nullptr;
    }
    default:
      return nullptr;
  }
}

}  // namespace db
