#pragma once
// Connection settings, statements and small value helpers of the dashboard database.
//
// Connection strings are built in each server's own syntax, as operators know them and as
// they appear in logs, and also as the options the drivers take: the MySQL driver gets user,
// password, host, port, database and TLS as separate options (the spliced text is never
// parsed back, so a password may hold any character); the MS SQL text is translated into a
// FreeTDS ODBC connection whose values are quoted.

#include <openssl/rand.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"
#include "platform/record/record.hpp"
#include "platform/sql/mysql.hpp"
#include "platform/sql/sql.hpp"
#include "platform/sql/value.hpp"

namespace db {

// The kind of SQL server. Stored as an integer: values other than these two are possible
// and mean neither server.
enum DatastoreType : int {
  DatastoreMySQL = 0,
  DatastoreMSSQL = 1,
};

inline constexpr std::string_view kDatabaseName = "QELDashboard";
// The name connection strings select the MySQL TLS configuration with.
inline constexpr std::string_view kTLSConfigName = "custom";

// The store's settings, as main reads them once. statementTimeout: how long one database
// statement may wait for the server (DASHBOARD_DB_TIMEOUT), also set on the server side.
struct Settings {
  std::chrono::seconds statementTimeout{60};
};

// A DASHBOARD_DB_TIMEOUT value: a duration ("60s", "2m"; "0" for no limit), whole seconds
// rounded up; nullopt when it is not a duration or is negative.
[[nodiscard]] std::optional<std::chrono::seconds> ParseStatementTimeout(std::string_view text);

// "mssql" or "mysql".
[[nodiscard]] std::string_view DriverName(DatastoreType type) noexcept;
// An address with a ":" anywhere names a MySQL server (host:port), any other an MS SQL one.
[[nodiscard]] DatastoreType DatastoreTypeOf(std::string_view address) noexcept;
// Secure means exactly "yes".
[[nodiscard]] bool IsSecure(std::string_view dbsecure) noexcept;

struct DBInfo {
  DatastoreType type = DatastoreMySQL;
  std::string address;
  std::string user;
  std::string password;
  errors::error err;
};
// Address, user and password of the database (tree, else environment) and the type the
// address names.
[[nodiscard]] DBInfo getDBInfo();

// A connection string and what the driver is handed for it.
struct ConnectionString {
  std::string text{};  // in the server's own syntax
  // MySQL only: the same settings as separate options. The TLS part is filled in at open
  // time from the configuration registered under tlsConfig.
  sql::mysql::Config mysql{};
  std::string tlsConfig{};  // "custom" in secure mode, else empty
  std::chrono::seconds statementTimeout{60};  // Settings::statementTimeout, set by the opener
  errors::error err{};
};

// Server-level connection string ("dbconnparam" is appended for MS SQL). Fails with the
// error of reading "dbconnparam", logged.
[[nodiscard]] ConnectionString getConnectionString(DatastoreType type, std::string_view address,
                                                   std::string_view user, std::string_view password,
                                                   bool secure);
// The same at database level.
[[nodiscard]] ConnectionString getDBConnectionString(DatastoreType type, std::string_view address,
                                                     std::string_view user,
                                                     std::string_view password,
                                                     std::string_view dbName, bool secure);

// The statement that creates the database when it is missing.
[[nodiscard]] std::string getCreateDBQuery(DatastoreType type, std::string_view dbName);

// MySQL TLS configurations by name, as connection strings select them with "tls=<name>".
void RegisterTLSConfig(std::string_view name, const sql::mysql::TlsConfig& config);
// The options for the MySQL driver, with the registered TLS configuration when the string
// asks for one; an unknown name is an error.
struct MySQLConfig {
  sql::mysql::Config config;
  errors::error err;
};
[[nodiscard]] MySQLConfig MySQLConfigFor(const ConnectionString& conn);

// Opens a pool with the driver of type over conn. No connection is made yet.
struct OpenResult {
  std::shared_ptr<sql::DB> pool;
  errors::error err;
};
[[nodiscard]] OpenResult OpenDB(DatastoreType type, const ConnectionString& conn);
// For tests only: replaces OpenDB's drivers; an empty function restores them.
using OpenFunc = std::function<OpenResult(DatastoreType, const ConnectionString&)>;
void SetOpenForTesting(OpenFunc open);

// Capability names are stored joined with "," (no quoting) and listed split at every ",".
[[nodiscard]] std::string JoinCapabilities(std::span<const std::string> capabilities);
[[nodiscard]] record::Slice<std::string> SplitCapabilities(std::string_view stored);

// A random version-4 UUID in its canonical lower-case form, from source (RAND_bytes's
// signature). A failing source stops the process: an agent id must never be guessable or
// repeated.
using RandomSource = int (*)(unsigned char* buf, int num);
[[nodiscard]] std::string NewUUID(RandomSource source = &RAND_bytes);

// A nullable date-time column. MS SQL hands such values over as times, MySQL may hand them
// over as text "YYYY-MM-DD HH:MM:SS[.frac]" (read as UTC).
struct NullTime final : sql::Scanner {
  sql::Time Time{};
  bool Valid = false;

  // Text that does not parse is an error; NULL and other kinds leave Valid clear.
  [[nodiscard]] errors::error Scan(const sql::Value& value) override;
};

// The statements, exactly as sent.
namespace stmt {

inline constexpr std::string_view kCreateAgentsMySQL =
    "CREATE TABLE IF NOT EXISTS dashboard_agents (id VARCHAR(36) NOT NULL, name VARCHAR(128) NOT "
    "NULL, iscluster TINYINT, host VARCHAR(512) NOT NULL, fdn VARCHAR(512) NOT NULL, capabilities "
    "VARCHAR(512) DEFAULT '' NOT NULL, health VARCHAR(128) NOT NULL DEFAULT \"unknown\", "
    "servicehealth TEXT  DEFAULT \"\", createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY "
    "KEY (id), CONSTRAINT uc_agent UNIQUE (name))";
inline constexpr std::string_view kCreateRunHistoryMySQL =
    "CREATE TABLE IF NOT EXISTS dashboard_runhistory (id int NOT NULL AUTO_INCREMENT, agentid "
    "VARCHAR(128) NOT NULL, status VARCHAR(128) NOT NULL, starttime TIMESTAMP NOT NULL DEFAULT "
    "CURRENT_TIMESTAMP, endtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE "
    "CURRENT_TIMESTAMP, PRIMARY KEY (id))";
inline constexpr std::string_view kCreateViewMySQL =
    "CREATE OR REPLACE VIEW dashboard_runinfo_latest AS SELECT * FROM dashboard_runhistory  where "
    "id IN (select max(id) from dashboard_runhistory GROUP BY agentid )";

inline constexpr std::string_view kCreateAgentsMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='dashboard_agents' AND xtype='U') BEGIN "
    "CREATE TABLE dashboard_agents (id VARCHAR(36) NOT NULL, name NVARCHAR(128) NOT NULL, "
    "iscluster TINYINT, host NVARCHAR(512) NOT NULL, fdn NVARCHAR(512) NOT NULL, capabilities "
    "VARCHAR(512) DEFAULT '' NOT NULL, health NVARCHAR(128) NOT NULL DEFAULT 'unknown', "
    "servicehealth TEXT  DEFAULT '', createtime DATETIME NOT NULL DEFAULT GETDATE(), modifytime "
    "DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY (id), CONSTRAINT uc_agent UNIQUE (name)) END";
inline constexpr std::string_view kCreateRunHistoryMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='dashboard_runhistory' AND xtype='U') "
    "BEGIN CREATE TABLE dashboard_runhistory (id INT NOT NULL IDENTITY(1,1), agentid VARCHAR(128) "
    "NOT NULL, status VARCHAR(128) NOT NULL, starttime DATETIME NOT NULL DEFAULT GETDATE(), "
    "endtime DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY (id)) END";
inline constexpr std::string_view kDropViewMSSQL =
    "IF EXISTS (SELECT * FROM sys.views WHERE name = 'dashboard_runinfo_latest') BEGIN DROP VIEW "
    "dashboard_runinfo_latest END";
inline constexpr std::string_view kCreateViewMSSQL =
    "CREATE VIEW dashboard_runinfo_latest AS SELECT TOP 1 WITH TIES id, agentid, status, "
    "starttime, endtime from dashboard_runhistory order by ROW_NUMBER() OVER(PARTITION BY agentid "
    "ORDER BY [id] DESC)";

// The latest-run view looks up max(id) per agent on every run check and listing. Without an
// index that is a full scan of the history plus a temporary table each time (127 ms per
// check at 100k runs on MariaDB); with (agentid, id) it is one index probe per agent. The
// index is the one addition to the schema, created only when missing.
inline constexpr std::string_view kRunHistoryIndexName = "ix_runhistory_agent_id";
inline constexpr std::string_view kCreateIndexMySQL =
    "CREATE INDEX IF NOT EXISTS ix_runhistory_agent_id ON dashboard_runhistory (agentid, id)";
inline constexpr std::string_view kCreateIndexMSSQL =
    "IF NOT EXISTS (SELECT * FROM sys.indexes WHERE name='ix_runhistory_agent_id' AND object_id = "
    "OBJECT_ID('dashboard_runhistory')) BEGIN CREATE INDEX ix_runhistory_agent_id ON "
    "dashboard_runhistory (agentid, id) END";

inline constexpr std::string_view kSelectHostByName =
    "SELECT id,host FROM dashboard_agents where name= ?";
inline constexpr std::string_view kInsertAgent =
    "INSERT INTO dashboard_agents (id, name, iscluster, host, fdn,capabilities) VALUES (?, ?, ?, "
    "?, ?, ?)";
inline constexpr std::string_view kUpdateAgentHost =
    "UPDATE dashboard_agents SET host = ? WHERE name = ? ";
inline constexpr std::string_view kAllAgentsHealthMSSQL =
    "SELECT dashboard_agents.id, "
    "dashboard_agents.name,dashboard_agents.health,dashboard_runinfo_latest.status,dashboard_"
    "runinfo_latest.starttime FROM dashboard_agents LEFT OUTER JOIN dashboard_runinfo_latest on "
    "dashboard_agents.id = dashboard_runinfo_latest.agentid where iscluster = 0  and name LIKE ? "
    "ORDER BY name DESC OFFSET ? ROWS FETCH FIRST ? ROWS ONLY;";
inline constexpr std::string_view kAllAgentsHealthMySQL =
    "SELECT "
    "dashboard_agents.id,dashboard_agents.name,dashboard_agents.health,dashboard_runinfo_latest."
    "status,dashboard_runinfo_latest.starttime FROM dashboard_agents LEFT OUTER JOIN "
    "dashboard_runinfo_latest on dashboard_agents.id = dashboard_runinfo_latest.agentid where "
    "iscluster = 0 AND name LIKE ? order by name DESC LIMIT ?,?";
inline constexpr std::string_view kSelectHostByID = "SELECT host FROM dashboard_agents WHERE id= ?";
inline constexpr std::string_view kSelectRunningRun =
    "SELECT id FROM dashboard_runinfo_latest WHERE agentid = ? AND STATUS = ? ";
inline constexpr std::string_view kSelectRunStatus =
    "SELECT status FROM dashboard_runhistory WHERE id = ?";
inline constexpr std::string_view kInsertRun =
    "INSERT INTO dashboard_runhistory(agentid,status,starttime) VALUES (?,?,?)";
inline constexpr std::string_view kScopeIdentity = "; select SCOPE_IDENTITY()";
inline constexpr std::string_view kUpdateRunStatus =
    "UPDATE dashboard_runhistory set status=?,endtime=? where id=?";
// Ends a run that is still running and started before the given time.
inline constexpr std::string_view kFailStaleRun =
    "UPDATE dashboard_runhistory set status=?,endtime=? where id=? AND status=? AND starttime<?";
inline constexpr std::string_view kUpdateAgentHealth =
    "UPDATE dashboard_agents set health = ?, servicehealth=? where id = ? ";
inline constexpr std::string_view kSelectServiceHealth =
    "SELECT servicehealth FROM dashboard_agents WHERE id = ?";
inline constexpr std::string_view kCountByHealth =
    "SELECT health, count(id) from dashboard_agents where iscluster = 0 group by health";
inline constexpr std::string_view kListAgents =
    "SELECT id,name,host,fdn,capabilities from dashboard_agents where iscluster=0";

}  // namespace stmt
}  // namespace db
