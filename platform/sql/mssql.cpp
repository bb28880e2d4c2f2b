// Microsoft SQL Server connection strings into FreeTDS ODBC settings, and the quoting of
// ODBC connection strings that both unixODBC and FreeTDS 1.3 read the same way.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>

#include "platform/gofmt/gofmt.hpp"
#include "platform/sql/odbc.hpp"
#include "platform/text/ascii.hpp"

namespace sql::odbc {
namespace {

// Other names go-mssqldb accepts for a key.
std::string canonicalKey(std::string key) {
  // Keys arrive here already trimmed and lower-cased, so "Data Source" matches "data source" and
  // becomes "server". A key not in the table comes back unchanged; for example, "port" stays
  // "port".
  static const std::map<std::string, std::string, std::less<>> kSynonyms = {
      {"addr", "server"},
      {"address", "server"},
      {"network address", "server"},
      {"data source", "server"},
      {"uid", "user id"},
      {"pwd", "password"},
      {"initial catalog", "database"},
      {"application name", "app name"}};
  auto it = kSynonyms.find(key);
  return it != kSynonyms.end() ? it->second : key;
}

// The reading of "key=value;..." in SQL Server's own syntax: keys in any case with blanks
// trimmed, a later key overriding an earlier one; a value may be quoted with double or
// single quotes (the quote itself doubled inside), so that it can hold ";" and any other
// character. An unterminated quote, or text after a closing quote, fails the whole string.
struct Params {
  // Entries are keyed by the canonical lower-case name, so a repeated key overwrites the earlier
  // one. When err is set, values holds only what was read before the failure.
  std::map<std::string, std::string> values;
  errors::error err;
};
// Works by cutting s from the front, one "key=value;" segment per pass. For example, "Server = db1
// ; UID=sa;PWD='a;b'" gives server="db1", user id="sa" and password="a;b".
Params splitParams(std::string_view s) {
  Params out;
  while (!s.empty()) {
    const std::size_t stop = s.find_first_of("=;");
    std::string name = text::Lower(text::Trim(s.substr(0, stop)));
    // A segment with no "=" before the next ";" or the end, such as "encrypt;", stores the key
    // with an empty value. Empty names, as in ";;", are skipped.
    if (stop == std::string_view::npos || s[stop] == ';') {  // a key without a value
      s = stop == std::string_view::npos ? std::string_view{} : s.substr(stop + 1);
      if (!name.empty()) out.values[canonicalKey(std::move(name))] = "";
      continue;
    }
    s.remove_prefix(stop + 1);
    std::string value;
    // Only leading blanks are skipped when looking for an opening quote. A value such as x 'y' is
    // therefore taken as plain unquoted text.
    const std::size_t start = s.find_first_not_of(text::kSpace);
    if (start != std::string_view::npos && (s[start] == '"' || s[start] == '\'')) {
      const char q = s[start];
      std::size_t i = start + 1;
      // Scans for the first quote that is not doubled. A doubled quote adds one quote character,
      // so 'it''s' reads as it's. Running off the end of s is the unterminated-quote error.
      for (;; ++i) {
        if (i >= s.size()) {
          out.err = errors::New("mssql: unterminated quoted value in connection string");
          return out;
        }
        if (s[i] != q) {
          value += s[i];
        } else if (i + 1 < s.size() && s[i + 1] == q) {
          value += q;
          ++i;
        } else {
          break;
        }
      }
      s.remove_prefix(i + 1);
      // Only blanks may sit between the closing quote and the next ";". So "'a' ;" passes, but
      // "'a'b;" fails.
      const std::size_t semi = s.find(';');
      if (!text::Trim(s.substr(0, semi)).empty()) {
        out.err = errors::New("mssql: text after a quoted value in connection string");
        return out;
      }
      s = semi == std::string_view::npos ? std::string_view{} : s.substr(semi + 1);
    } else {
      const std::size_t semi = s.find(';');
      // An unquoted value ends at the first ";" and is trimmed, so it can never contain ";".
      value = std::string(text::Trim(s.substr(0, semi)));
      s = semi == std::string_view::npos ? std::string_view{} : s.substr(semi + 1);
    }
    if (!name.empty()) out.values[canonicalKey(std::move(name))] = std::move(value);
  }
  return out;
}

// s as a base-10 unsigned number of at most bits bits, or the error text: "strconv.ParseUint:
// parsing "s": invalid syntax" or "... value out of range" (strconv's wording, which the
// connection-string errors quote).
struct Uint {
  std::uint64_t value = 0;
  std::string err;
};
// from_chars accepts only digits here, so "+5", " 5" and "14x" fail as invalid syntax through the
// end-pointer check. On overflow it still consumes all the digits, so that case is reported as out
// of range instead. With bits=16, "65535" passes and "65536" fails because v >> 16 is 1. The bits
// < 64 test avoids shifting a 64-bit value by 64.
Uint parseUint(std::string_view s, int bits) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || end != s.data() + s.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return {0, gofmt::Sprintf("strconv.ParseUint: parsing %q: invalid syntax", s)};
  }
  if (ec == std::errc::result_out_of_range || (bits < 64 && v >> bits != 0)) {
    return {0, gofmt::Sprintf("strconv.ParseUint: parsing %q: value out of range", s)};
  }
  return {v, ""};
}

// A value FreeTDS reads back unchanged from a freetds.conf line: it stops at ";" or "#",
// trims and folds repeated blanks.
bool confSafe(std::string_view v) {
  // Rejects values that FreeTDS would change when reading them: empty values, values with blanks
  // at either edge, and values with double blanks. It also rejects characters that end a line or
  // start a section, plus control characters and DEL.
  if (v.empty() || v != text::Trim(v) || v.find("  ") != std::string_view::npos) return false;
  return std::none_of(v.begin(), v.end(), [](char c) {
    return c == ';' || c == '#' || c == '[' || c == ']' || static_cast<unsigned char>(c) < 0x20 ||
           c == 0x7f;
  });
}

// The name is derived from the section body, so identical settings always give the same name. It
// is printed as 16 zero-padded hex digits.
std::string sectionName(std::string_view body) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : body) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return gofmt::Sprintf("vyr-%016x", h);
}

}  // namespace

// Each value is normally braced, so "PWD=a;b" becomes "PWD={a;b};". A value that contains "}"
// cannot be braced, so it is written bare; that is allowed only if it has no ";", does not start
// with "{" and has no edge blanks. For example, "a}b" becomes "PWD=a}b;", while "a};b" is an
// error. The first offending pair fails the whole string.
ConnString BuildConnString(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (key.empty() || key.find_first_of("=;{} ") != std::string::npos) {
      return {"", gofmt::Errorf("odbc: invalid connection string key %q", key)};
    }
    bool hasClose = value.find('}') != std::string::npos;
    bool bareOk = value.find(';') == std::string::npos && !value.starts_with('{') &&
                  value == text::Trim(value);
    if (value.find('\0') != std::string::npos || (hasClose && !bareOk)) {
      return {"",
              gofmt::Errorf("odbc: the value of %s cannot be written in a connection string", key)};
    }
    out += key;
    out += '=';
    if (hasClose) {
      out += value;
    } else {
      out += '{';
      out += value;
      out += '}';
    }
    out += ';';
  }
  return {std::move(out), nullptr};
}

// Wraps the value in double quotes and doubles any inner quote. For example, ab"c becomes "ab""c".
std::string QuoteMsSqlValue(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

MsSqlTranslation TranslateMsSql(std::string_view connString, const MsSqlOptions& options) {
  auto fail = [](errors::error err) { return MsSqlTranslation{{}, std::move(err)}; };
  Params parsed = splitParams(connString);
  if (parsed.err) return fail(parsed.err);
  const auto& params = parsed.values;
  auto get = [&](const char* key) -> std::optional<std::string> {
    auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    return it->second;
  };

  std::string server = get("server").value_or("");
  std::string host = server, instance;
  // Splits at the first backslash, so "db1\SQLEXPRESS" gives host "db1" and instance "SQLEXPRESS".
  if (auto bs = server.find('\\'); bs != std::string::npos) {
    host = server.substr(0, bs);
    instance = server.substr(bs + 1);
  }
  // An empty host, ".", or "(local)" in any case is replaced by localhost.
  if (host.empty() || host == "." || text::Lower(host) == "(local)") host = "localhost";

  std::uint64_t port = 1433;
  if (auto p = get("port")) {
    // The port must fit in 16 bits, so "70000" fails as out of range.
    auto [v, err] = parseUint(*p, 16);
    if (!err.empty()) return fail(gofmt::Errorf("invalid tcp port '%s': %s", *p, err));
    port = v;
  }
  std::uint64_t dialTimeout = 15, connTimeout = 0;
  if (auto p = get("dial timeout")) {
    auto [v, err] = parseUint(*p, 64);
    if (!err.empty()) return fail(gofmt::Errorf("invalid dial timeout '%s': %s", *p, err));
    dialTimeout = v;
  }
  if (auto p = get("connection timeout")) {
    auto [v, err] = parseUint(*p, 64);
    if (!err.empty()) return fail(gofmt::Errorf("invalid connection timeout '%s': %s", *p, err));
    connTimeout = v;
  }

  // go-mssqldb: no encrypt key means TLS for the login only, with any certificate trusted.
  std::string encryption = "request";
  bool verify = false;
  // Any encrypt key turns on certificate checking. "disable" maps to off, true to require and
  // false to request. A later trustservercertificate can still switch checking off, and encryption
  // off always disables it.
  if (auto e = get("encrypt")) {
    verify = true;
    if (text::Lower(*e) == "disable") {
      encryption = "off";
    } else if (text::Lower(*e) == "strict") {
      return fail(errors::New("encrypt=strict (TDS 8) is not supported by the FreeTDS driver"));
    } else if (auto b = ParseBool(*e)) {
      encryption = *b ? "require" : "request";
    } else {
      return fail(gofmt::Errorf(
          "invalid encrypt '%s': strconv.ParseBool: parsing %q: invalid syntax", *e, *e));
    }
  }
  if (auto t = get("trustservercertificate")) {
    auto b = ParseBool(*t);
    if (!b) {
      return fail(gofmt::Errorf(
          "invalid trust server certificate '%s': strconv.ParseBool: parsing %q: invalid syntax",
          *t, *t));
    }
    verify = !*b;
  }
  if (encryption == "off") verify = false;
  // The key is accepted only when it is empty or names the same host that is being connected to.
  if (auto h = get("hostnameincertificate"); h && !h->empty() && *h != host) {
    return fail(errors::New(
        "hostnameincertificate is not supported by the FreeTDS driver: the certificate must "
        "name the server's host"));
  }

  Config cfg;
  std::vector<std::pair<std::string, std::string>> pairs{{"Driver", options.driverPath}};
  // Certificate checking needs settings that only a freetds.conf section carries. The connection
  // string therefore names the section through Servername instead of giving Server and Port. Every
  // value written into that section is first checked with confSafe.
  if (verify) {
    std::string ca = get("certificate").value_or("");
    if (ca.empty()) ca = options.systemRoots;
    for (const std::string* v : {&host, &instance, &ca}) {
      if (!v->empty() && !confSafe(*v)) {
        return fail(gofmt::Errorf("mssql: %q cannot be written to a FreeTDS configuration", *v));
      }
    }
    std::string body = "\thost = " + host + "\n";
    // An instance takes the place of the port, matching the other branch, which adds Port only
    // when there is no instance.
    body += instance.empty() ? gofmt::Sprintf("\tport = %d\n", port)
                             : "\tinstance = " + instance + "\n";
    body += "\tca file = " + ca + "\n\tcheck certificate hostname = yes\n";
    FreeTdsSection section{sectionName(body), body};
    pairs.emplace_back("Servername", section.name);
    cfg.freetds.push_back(std::move(section));
  } else {
    pairs.emplace_back("Server", instance.empty() ? host : host + "\\" + instance);
    if (instance.empty()) pairs.emplace_back("Port", std::to_string(port));
  }
  // UID and PWD are always written, even when they are empty.
  pairs.emplace_back("UID", get("user id").value_or(""));
  pairs.emplace_back("PWD", get("password").value_or(""));
  if (auto db = get("database"); db && !db->empty()) pairs.emplace_back("Database", *db);
  if (auto app = get("app name"); app && !app->empty()) pairs.emplace_back("APP", *app);
  if (auto ws = get("workstation id"); ws && !ws->empty()) pairs.emplace_back("WSID", *ws);
  pairs.emplace_back("TDS_Version", "7.4");
  pairs.emplace_back("ClientCharset", "UTF-8");
  pairs.emplace_back("Encryption", encryption);

  auto [text, err] = BuildConnString(pairs);
  if (err) return fail(err);
  cfg.connString = std::move(text);
  // The login timeout is the smaller of the two timeouts, and a connection timeout of 0 is
  // ignored. For example, dial 15 with connection 5 gives 5. Dial 0 with connection 30 gives 30,
  // and both 0 gives 0.
  std::uint64_t login = dialTimeout;
  if (connTimeout != 0 && (login == 0 || connTimeout < login)) login = connTimeout;
  cfg.loginTimeout = std::chrono::seconds(static_cast<std::int64_t>(login));
  return {std::move(cfg), nullptr};
}

}  // namespace sql::odbc
