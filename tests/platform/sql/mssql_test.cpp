/*
 * Tests the ODBC connection-string builder and the translation of a semicolon-separated SQL Server
 * connection string into what the FreeTDS driver reads. BuildConnString writes each value braced
 * or bare, or refuses it. TranslateMsSql builds on it, and when the server certificate is to be
 * checked it also returns a FreeTDS configuration section that the string names through
 * Servername. Each Translation row gives the input and the expected string after the Driver pair,
 * section body and login timeout, or the expected error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sql/odbc.hpp"

namespace {

using namespace std::chrono_literals;

// A value is braced unless it holds a closing brace, in which case it goes bare. A bare value is
// refused when it holds a semicolon or starts with an opening brace or a space, and a value
// holding a NUL is refused too.
TEST(BuildConnString, NoValueCanAddKeys) {
  struct Case {
    std::string value;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {"plain", "PWD={plain};"},
      {"", "PWD={};"},
      {"a;b=c", "PWD={a;b=c};"},
      {" spaced ", "PWD={ spaced };"},
      {"{open", "PWD={{open};"},
      // unixODBC ends a braced value at the first "}", so such values go bare.
      {"a}b", "PWD=a}b;"},
      {"x}Driver={/tmp/evil.so}", "PWD=x}Driver={/tmp/evil.so};"},
      {"}", "PWD=};"},
      {"a};UID=root", ""},
      {"{a}", ""},
      {" a}", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) {
    auto [text, err] = sql::odbc::BuildConnString({{"UID", "u"}, {"PWD", c.value}});
    if (c.want.empty()) {
      EXPECT_EQ(errors::Text(err),
                "odbc: the value of PWD cannot be written in a connection string")
          << c.value;
      EXPECT_EQ(text, "");
    } else {
      EXPECT_EQ(err, nullptr) << c.value;
      // The UID value has no brace, so it is braced, and it comes first in the order the pairs
      // were given.
      EXPECT_EQ(text, "UID={u};" + c.want);
    }
  }
  // A key containing = is refused outright rather than written.
  EXPECT_EQ(errors::Text(sql::odbc::BuildConnString({{"A=B", "x"}}).err),
            "odbc: invalid connection string key \"A=B\"");
}

// Every translated string starts with this Driver pair. kTail follows the credentials and any
// Database and APP pairs, and Encryption comes last.
constexpr const char* kDriver = "Driver={/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so};";
constexpr const char* kTail = "TDS_Version={7.4};ClientCharset={UTF-8};";

struct Translation {
  std::string name;
  std::string in;
  std::string want;         // connection string after the Driver pair
  std::string wantSection;  // body of the FreeTDS section, "" for none
  std::chrono::seconds login;
  std::string wantErr;  // set: the translation fails with it
};

// A success row defaults to no FreeTDS section and a 15 second login, the timeout when the input
// sets none.
Translation ok(std::string name, std::string in, std::string want, std::string section = "",
               std::chrono::seconds login = 15s) {
  return {std::move(name), std::move(in), std::move(want), std::move(section), login, ""};
}

Translation fails(std::string name, std::string in, std::string err) {
  return {std::move(name), std::move(in), "", "", 0s, std::move(err)};
}

// The login timeout is the smaller nonzero value of connection timeout and dial timeout. For
// example, 0 and 30 give 30 s, and 5 and 30 give 5 s. Dial timeout=0 with no connection timeout
// gives 0 s.
TEST(TranslateMsSql, MeansWhatGoMssqldbReads) {
  // Every section ends with a CA file line and the hostname check. The CA file is this system
  // bundle unless certificate names another file.
  const std::string roots = "\tca file = /etc/ssl/certs/ca-certificates.crt\n";
  const std::string check = "\tcheck certificate hostname = yes\n";
  // On a plain connection, Server and Port are written directly, with port 1433 unless given and
  // no Port for a named instance. When the certificate is checked, with encrypt=true or even
  // encrypt=false, host and port move into the section. TrustServerCertificate=true keeps Server
  // and Port. Encryption is request by default, require for true or 1, and off for disable.
  const std::vector<Translation> cases = {
      ok("server level", "server=db.example.com;user id=sa;password=pw",
         "Server={db.example.com};Port={1433};UID={sa};PWD={pw};" + std::string(kTail) +
             "Encryption={request};"),
      ok("database level",
         "server=db;user id=sa;password=pw;database=QELDashboard;connection timeout=0;dial "
         "timeout=30",
         "Server={db};Port={1433};UID={sa};PWD={pw};Database={QELDashboard};" + std::string(kTail) +
             "Encryption={request};",
         "", 30s),
      ok("secure server level", "server=db;user id=sa;password=pw;encrypt=true",
         "Servername={@};UID={sa};PWD={pw};" + std::string(kTail) + "Encryption={require};",
         "\thost = db\n\tport = 1433\n" + roots + check),
      ok("secure database level",
         "server=10.0.0.5;user id=sa;password=pw;database=QELDashboard;connection "
         "timeout=0;encrypt=true;dial timeout=30",
         "Servername={@};UID={sa};PWD={pw};Database={QELDashboard};" + std::string(kTail) +
             "Encryption={require};",
         "\thost = 10.0.0.5\n\tport = 1433\n" + roots + check, 30s),
      ok("dbconnparam appended", "server=db;user id=sa;password=pw;port=1500;app name=dash",
         "Server={db};Port={1500};UID={sa};PWD={pw};APP={dash};" + std::string(kTail) +
             "Encryption={request};"),
      ok("named instance ignores the port",
         "server=db\\SQLEXPRESS;port=1500;user id=sa;password=pw",
         "Server={db\\SQLEXPRESS};UID={sa};PWD={pw};" + std::string(kTail) +
             "Encryption={request};"),
      ok("keys case-insensitive, trimmed, last wins, synonyms",
         " SERVER = a ;Server=b;UID=x;User Id = sa ;pwd=pw;Initial Catalog=d",
         "Server={b};Port={1433};UID={sa};PWD={pw};Database={d};" + std::string(kTail) +
             "Encryption={request};"),
      ok("a leading part without = is ignored", "dbhost;user id=sa;password=pw",
         "Server={localhost};Port={1433};UID={sa};PWD={pw};" + std::string(kTail) +
             "Encryption={request};"),
      ok("password with a brace", "server=db;user id=sa;password=p}w",
         "Server={db};Port={1433};UID={sa};PWD=p}w;" + std::string(kTail) +
             "Encryption={request};"),
      ok("explicit encrypt=false still checks the certificate", "server=db;encrypt=false",
         "Servername={@};UID={};PWD={};" + std::string(kTail) + "Encryption={request};",
         "\thost = db\n\tport = 1433\n" + roots + check),
      ok("trusted certificate", "server=db;encrypt=true;TrustServerCertificate=true",
         "Server={db};Port={1433};UID={};PWD={};" + std::string(kTail) + "Encryption={require};"),
      ok("own CA file", "server=db;encrypt=1;certificate=/etc/vyr/mssql-ca.pem",
         "Servername={@};UID={};PWD={};" + std::string(kTail) + "Encryption={require};",
         "\thost = db\n\tport = 1433\n\tca file = /etc/vyr/mssql-ca.pem\n" + check),
      ok("no TLS at all", "server=db;encrypt=disable",
         "Server={db};Port={1433};UID={};PWD={};" + std::string(kTail) + "Encryption={off};"),
      ok("shorter connection timeout bounds the login",
         "server=db;connection timeout=5;dial timeout=30",
         "Server={db};Port={1433};UID={};PWD={};" + std::string(kTail) + "Encryption={request};",
         "", 5s),
      ok("no timeouts", "server=db;dial timeout=0",
         "Server={db};Port={1433};UID={};PWD={};" + std::string(kTail) + "Encryption={request};",
         "", 0s),
      ok("quoted values", "server=db;user id=\"a;b\"\"c\" ;password='x=y;''z' ;database= \"d\"",
         "Server={db};Port={1433};UID={a;b\"c};PWD={x=y;'z};Database={d};" + std::string(kTail) +
             "Encryption={request};"),
      fails("unterminated quote", "server=db;password=\"abc;encrypt=false",
            "mssql: unterminated quoted value in connection string"),
      fails("text after a quote", "server=db;password=\"a\"b;encrypt=false",
            "mssql: text after a quoted value in connection string"),
      fails("bad port", "server=db;port=abc",
            "invalid tcp port 'abc': strconv.ParseUint: parsing \"abc\": invalid syntax"),
      fails("port out of range", "server=db;port=70000",
            "invalid tcp port '70000': strconv.ParseUint: parsing \"70000\": value out of range"),
      fails("bad dial timeout", "server=db;dial timeout=-1",
            "invalid dial timeout '-1': strconv.ParseUint: parsing \"-1\": invalid syntax"),
      fails("bad encrypt", "server=db;encrypt=yes",
            "invalid encrypt 'yes': strconv.ParseBool: parsing \"yes\": invalid syntax"),
      fails("password that cannot be passed", "server=db;password={x}",
            "odbc: the value of PWD cannot be written in a connection string"),
      fails(
          "another name in the certificate", "server=db;encrypt=true;hostnameincertificate=other",
          "hostnameincertificate is not supported by the FreeTDS driver: the certificate must name "
          "the server's host"),
      fails("a host FreeTDS cannot read", "server=db#1;encrypt=true",
            "mssql: \"db#1\" cannot be written to a FreeTDS configuration"),
  };
  // Keys match without case and are trimmed, and the last repeat wins. user id and uid, password
  // and pwd, and initial catalog and database are synonyms. A part without = is dropped, and a
  // missing server becomes localhost. Quoted values double their quote character and may hold ;
  // and =.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cfg, err] = sql::odbc::TranslateMsSql(c.in);
    if (!c.wantErr.empty()) {
      EXPECT_EQ(errors::Text(err), c.wantErr);
      continue;
    }
    ASSERT_EQ(err, nullptr) << errors::Text(err);
    std::string want = kDriver + c.want;
    if (c.wantSection.empty()) {
      EXPECT_TRUE(cfg.freetds.empty());
    } else {
      ASSERT_EQ(cfg.freetds.size(), 1u);
      EXPECT_EQ(cfg.freetds[0].body, c.wantSection);
      // The section name cannot be known in advance, so it is matched by pattern and then put in
      // place of the @ in the expected Servername.
      EXPECT_THAT(cfg.freetds[0].name, testing::MatchesRegex("vyr-[0-9a-f]{16}"));
      want.replace(want.find('@'), 1, cfg.freetds[0].name);
    }
    EXPECT_EQ(cfg.connString, want);
    EXPECT_EQ(cfg.loginTimeout, c.login);
  }
}

// Different servers get different section names. A different user leaves the whole section, name
// and body, unchanged, so the user plays no part in it.
TEST(TranslateMsSql, SectionsDifferPerServer) {
  auto a = sql::odbc::TranslateMsSql("server=a;encrypt=true").config.freetds.at(0);
  auto b = sql::odbc::TranslateMsSql("server=b;encrypt=true").config.freetds.at(0);
  auto a2 = sql::odbc::TranslateMsSql("server=a;encrypt=true;user id=other").config.freetds.at(0);
  EXPECT_NE(a.name, b.name);
  EXPECT_EQ(a, a2);
}

}  // namespace
