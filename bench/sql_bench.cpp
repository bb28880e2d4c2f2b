// Throughput of the SQL pool next to a bare Connector/C client, in one run: 32 threads run the
// agent count statement (a prepared SELECT ... GROUP BY over 1,000 agents), first each on its
// own raw MYSQL connection with the statement prepared once, then through sql::DB with the
// service's pool settings. Needs the local stack's MariaDB (VYR_TEST_DB_* in the environment,
// e.g. `source dev/lib.sh; stack_up /tmp/s; source /tmp/s/stack.env`). Plain TCP for both.
//
//   sql_bench [seconds per phase, default 5]
//   sql_bench SECONDS --raw DATABASE [--tls]
//   sql_bench --front PORT DATABASE [--tls]
//
// The second form runs only the bare client, against the agents already in DATABASE (the
// daemon's own, for bench/http/agentcount.sh), over mutual TLS with the stack's CA, client
// certificate and key when --tls is given, as the daemon connects in that setting. The third
// serves the same statement over HTTP on 127.0.0.1:PORT with the least work possible (see
// Front), the reference bench/http/agentcount.sh puts next to the daemon.

#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/sql/mysql.hpp"
#include "platform/sql/sql.hpp"

namespace {

constexpr int kThreads = 32;
constexpr int kAgents = 1000;
constexpr const char* kDatabase = "vyrtest_bench";
// Run both by the prepared statement of RawConn and by the pool's Query. It yields one row per
// health value among non-cluster agents.
constexpr const char* kCount =
    "SELECT health, count(id) from dashboard_agents where iscluster = 0 group by health";

// ca doubles as the switch for TLS: RawConn::Open looks only at whether ca is empty.
struct Stack {
  std::string host, user, pass;
  std::string ca, cert, key;  // set with --tls
  unsigned port = 0;
};

bool ReadTlsFiles(Stack& s) {
  const char* names[] = {"VYR_TEST_DB_CA", "VYR_TEST_DB_CERT", "VYR_TEST_DB_KEY"};
  std::string* into[] = {&s.ca, &s.cert, &s.key};
  for (int i = 0; i < 3; ++i) {
    const char* v = std::getenv(names[i]);
    if (v == nullptr || *v == '\0') {
      std::fprintf(stderr, "sql_bench: %s is not set (needed by --tls)\n", names[i]);
      return false;
    }
    *into[i] = v;
  }
  return true;
}

// All four variables are checked before any is read, so a missing one leaves the Stack unfilled; a
// non-numeric port becomes 0 through atoi.
bool ReadStack(Stack& s) {
  const char* names[] = {"VYR_TEST_DB_HOST", "VYR_TEST_DB_PORT", "VYR_TEST_DB_USER",
                         "VYR_TEST_DB_PASS"};
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v == nullptr || *v == '\0') {
      std::fprintf(stderr,
                   "sql_bench: %s is not set: the benchmark needs the local stack's MariaDB "
                   "(source dev/lib.sh; stack_up DIR; source DIR/stack.env)\n",
                   n);
      return false;
    }
  }
  s.host = std::getenv("VYR_TEST_DB_HOST");
  s.port = static_cast<unsigned>(std::atoi(std::getenv("VYR_TEST_DB_PORT")));
  s.user = std::getenv("VYR_TEST_DB_USER");
  s.pass = std::getenv("VYR_TEST_DB_PASS");
  return true;
}

// An empty database connects without selecting one, which Seed needs to drop and create kDatabase.
sql::mysql::Config Config(const Stack& s, std::string database) {
  sql::mysql::Config cfg;
  cfg.host = s.host;
  cfg.port = s.port;
  cfg.user = s.user;
  cfg.password = s.pass;
  cfg.database = std::move(database);
  return cfg;
}

bool Check(const errors::error& err, const char* what) {
  if (!err) return true;
  std::fprintf(stderr, "sql_bench: %s: %s\n", what, err->Error().c_str());
  return false;
}

// Dropping and recreating the database each run leaves exactly kAgents rows.
bool Seed(const Stack& s) {
  auto server = sql::OpenDB(sql::mysql::NewConnector(Config(s, "")));
  if (!Check(server->Exec(std::string("DROP DATABASE IF EXISTS ") + kDatabase).err, "drop") ||
      !Check(server->Exec(std::string("CREATE DATABASE ") + kDatabase).err, "create")) {
    return false;
  }
  auto db = sql::OpenDB(sql::mysql::NewConnector(Config(s, kDatabase)));
  if (!Check(db->Exec("CREATE TABLE dashboard_agents (id VARCHAR(36) NOT NULL, name VARCHAR(128) "
                      "NOT NULL, iscluster TINYINT, host VARCHAR(512) NOT NULL, fdn VARCHAR(512) "
                      "NOT NULL, capabilities VARCHAR(512) DEFAULT '' NOT NULL, health "
                      "VARCHAR(128) NOT NULL DEFAULT \"unknown\", servicehealth TEXT  DEFAULT "
                      "\"\", createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime "
                      "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
                      "PRIMARY KEY (id), CONSTRAINT uc_agent UNIQUE (name))")
                 .err,
             "create table")) {
    return false;
  }
  // Cluster agents are those with i % 20 == 0, which all have i % 4 == 0, so all 50 are "ok". The
  // count statement then returns ok 200, warning 250, critical 250 and unknown 250, a total of
  // 950.
  const char* health[] = {"ok", "warning", "critical", "unknown"};
  for (int i = 0; i < kAgents; ++i) {
    char id[37];
    // i is zero-padded to 12 digits, filling the 36 characters of the id column plus the
    // terminator; e.g. i = 7 ends in "-000000000007".
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    auto err = db->Exec(
                     "INSERT INTO dashboard_agents (id, name, iscluster, host, fdn, "
                     "capabilities, health) VALUES (?, ?, ?, ?, ?, ?, ?)",
                     id, "agent-" + std::to_string(i), i % 20 == 0 ? 1 : 0,
                     "10.0.0." + std::to_string(i % 250) + ":8443", "fdn/" + std::to_string(i),
                     "a,b", health[i % 4])
                   .err;
    if (!Check(err, "insert")) return false;
  }
  return true;
}

// Runs body on kThreads threads for the given time; returns statements per second.
double Measure(const std::function<bool(std::atomic<bool>&, long&)>& body, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::vector<long> counts(kThreads, 0);
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      if (!body(stop, counts[t])) failed = true;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) return -1;
  long total = 0;
  for (long c : counts) total += c;
  return static_cast<double>(total) / elapsed;
}

// One bare connection with the count statement prepared once.
class RawConn {
 public:
  RawConn() = default;
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  // The statement is closed before the connection that owns it.
  ~RawConn() {
    if (st_ != nullptr) mysql_stmt_close(st_);
    if (m_ != nullptr) mysql_close(m_);
  }

  // Every option is set before mysql_real_connect, which applies them; the init command runs on
  // each connect. With a CA, the client certificate and key are presented and the server's
  // certificate is verified.
  bool Open(const Stack& s, const char* database) {
    m_ = mysql_init(nullptr);
    unsigned tcp = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m_, MYSQL_OPT_PROTOCOL, &tcp);
    mysql_optionsv(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(m_, MYSQL_INIT_COMMAND, "SET time_zone='+00:00'");
    if (!s.ca.empty()) {
      my_bool on = 1;
      mysql_optionsv(m_, MYSQL_OPT_SSL_CA, s.ca.c_str());
      mysql_optionsv(m_, MYSQL_OPT_SSL_CERT, s.cert.c_str());
      mysql_optionsv(m_, MYSQL_OPT_SSL_KEY, s.key.c_str());
      mysql_optionsv(m_, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    }
    if (mysql_real_connect(m_, s.host.c_str(), s.user.c_str(), s.pass.c_str(), database, s.port,
                           nullptr, 0) == nullptr) {
      std::fprintf(stderr, "sql_bench: raw connect: %s\n", mysql_error(m_));
      return false;
    }
    // The result bindings are set up once and reused by every Count. health_ holds 129 bytes,
    // which fits the VARCHAR(128) column plus one, and each fetch writes the value's length to
    // len_.
    st_ = mysql_stmt_init(m_);
    out_[0].buffer_type = MYSQL_TYPE_STRING;
    out_[0].buffer = health_;
    out_[0].buffer_length = sizeof health_;
    out_[0].length = &len_;
    out_[1].buffer_type = MYSQL_TYPE_LONGLONG;
    out_[1].buffer = &n_;
    if (mysql_stmt_prepare(st_, kCount, std::strlen(kCount)) != 0) return fail();
    return true;
  }

  // Runs the statement once; each row goes to row(health, count).
  bool Count(const std::function<void(std::string_view, long long)>& row) {
    // The whole result is stored on the client before fetching, so each execution reads all its
    // rows in one go.
    if (mysql_stmt_execute(st_) != 0 || mysql_stmt_bind_result(st_, out_) != 0 ||
        mysql_stmt_store_result(st_) != 0) {
      return fail();
    }
    long long total = 0;
    while (mysql_stmt_fetch(st_) == 0) {
      total += n_;
      row(std::string_view(health_, len_), n_);
    }
    // Freeing the stored result lets the next execute on the same statement start clean.
    mysql_stmt_free_result(st_);
    // A result with no counted agents is treated as failure, which stops the thread and makes
    // Measure report -1.
    return total > 0;
  }

 private:
  bool fail() {
    std::fprintf(stderr, "sql_bench: raw statement: %s\n", mysql_stmt_error(st_));
    return false;
  }

  MYSQL* m_ = nullptr;
  MYSQL_STMT* st_ = nullptr;
  char health_[129] = {};
  long long n_ = 0;
  unsigned long len_ = 0;
  MYSQL_BIND out_[2] = {};
};

// The bare client: one connection and one prepared statement per thread.
bool RawClient(const Stack& s, const char* database, std::atomic<bool>& stop, long& count) {
  RawConn c;
  if (!c.Open(s, database)) return false;
  const auto ignore = [](std::string_view, long long) {};
  while (!stop) {
    if (!c.Count(ignore)) return false;
    ++count;
  }
  return true;
}

// The bare HTTP front: for each connection a thread with its own RawConn, which answers every
// request (whatever its target; only the header end and Content-Length are read) with the
// count as JSON. No pool, no token, no logging: what any HTTP service in front of the
// statement costs at least on this machine.
bool ReadRequest(int fd, std::string& buf) {
  for (;;) {
    const std::size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t need = end + 4;
      std::string head = buf.substr(0, end);
      for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (const std::size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
        need += std::strtoul(head.c_str() + cl + 17, nullptr, 10);
      }
      if (buf.size() >= need) {
        buf.erase(0, need);
        return true;
      }
    }
    char in[4096];
    const ssize_t n = ::read(fd, in, sizeof in);
    // End of stream or a read error ends the connection's request loop.
    if (n <= 0) return false;
    buf.append(in, static_cast<std::size_t>(n));
  }
}

void ServeFront(const Stack& s, const char* database, int fd) {
  RawConn c;
  if (c.Open(s, database)) {
    std::string buf, body, reply;
    while (ReadRequest(fd, buf)) {
      long long total = 0;
      body = "{\"countByStatus\":[";
      // Count succeeds only when the total is above zero, so at least one row was appended and the
      // trailing comma that back() overwrites is always there.
      const bool ok = c.Count([&](std::string_view health, long long n) {
        total += n;
        body += "{\"status\":\"" + std::string(health) + "\",\"count\":" + std::to_string(n) + "},";
      });
      if (!ok) break;
      body.back() = ']';
      body += ",\"agentcount\":" + std::to_string(total) + "}";
      reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
      // A short or failed write ends the connection.
      if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
    }
  }
  ::close(fd);
}

// Listens only on loopback and returns only when bind or listen fails. Each connection gets a
// detached thread holding a reference to s, which stays alive because this loop never exits.
int Front(const Stack& s, const char* database, int port) {
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 128) != 0) {
    std::perror("sql_bench: front");
    return 1;
  }
  std::printf("bare HTTP front on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept(ls, nullptr, nullptr);
    // A failed accept is skipped and the loop waits for the next connection.
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([&s, database, fd] { ServeFront(s, database, fd); }).detach();
  }
}

// Follows RawClient through sql::DB: health and n are reused across rows, Rows.Err is checked
// after the row loop, and a zero total counts as failure.
bool PoolClient(sql::DB& db, std::atomic<bool>& stop, long& count) {
  std::string health;
  std::int64_t n = 0;
  while (!stop) {
    auto [rows, err] = db.Query(kCount);
    if (!Check(err, "pool query")) return false;
    std::int64_t total = 0;
    while (rows.Next()) {
      if (!Check(rows.Scan(&health, &n), "pool scan")) return false;
      total += n;
    }
    if (!Check(rows.Err(), "pool rows") || total == 0) return false;
    ++count;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[1] is parsed even for --front, where atof("--front") gives 0 and the default of 5
  // applies; Front never uses seconds.
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  if (seconds <= 0) seconds = 5.0;
  Stack s;
  if (!ReadStack(s)) return 2;
  mysql_library_init(0, nullptr, nullptr);
  // In this form argv[2] is the port, argv[3] the database and argv[4] the optional --tls.
  if (argc > 3 && std::strcmp(argv[1], "--front") == 0) {
    if (argc > 4 && std::strcmp(argv[4], "--tls") == 0 && !ReadTlsFiles(s)) return 2;
    return Front(s, argv[3], std::atoi(argv[2]));
  }
  // Runs against the existing rows of the named database, without seeding.
  if (argc > 3 && std::strcmp(argv[2], "--raw") == 0) {
    const char* database = argv[3];
    if (argc > 4 && std::strcmp(argv[4], "--tls") == 0 && !ReadTlsFiles(s)) return 2;
    double r =
        Measure([&](auto& stop, long& c) { return RawClient(s, database, stop, c); }, seconds);
    if (r < 0) return 1;
    std::printf("%d threads, %.1f s, database %s, %s\n", kThreads, seconds, database,
                s.ca.empty() ? "plain TCP" : "mutual TLS");
    std::printf("mean:    raw Connector/C %8.0f stmt/s\n", r);
    return 0;
  }
  if (!Seed(s)) return 1;

  // Up to 150 open connections, 10 kept idle, each reused for at most 300 s; the final line
  // reports the pool's counters after both rounds.
  auto pool = sql::OpenDB(sql::mysql::NewConnector(Config(s, kDatabase)));
  pool->SetMaxOpenConns(150);
  pool->SetMaxIdleConns(10);
  pool->SetConnMaxLifetime(std::chrono::seconds(300));

  std::printf("%d threads, %d agents, %.1f s per phase, MariaDB %s:%u (plain TCP)\n", kThreads,
              kAgents, seconds, s.host.c_str(), s.port);
  std::printf("statement: %s\n", kCount);
  double raw = 0, pooled = 0;
  const int rounds = 2;
  // Each round runs the raw phase and then the pool phase. The means divide the sums by rounds, so
  // the final ratio pooled / raw equals the ratio of the means.
  for (int round = 1; round <= rounds; ++round) {
    double r =
        Measure([&](auto& stop, long& c) { return RawClient(s, kDatabase, stop, c); }, seconds);
    double p = Measure([&](auto& stop, long& c) { return PoolClient(*pool, stop, c); }, seconds);
    if (r < 0 || p < 0) return 1;
    std::printf("round %d: raw Connector/C %8.0f stmt/s   sql::DB %8.0f stmt/s   ratio %.2f\n",
                round, r, p, p / r);
    raw += r;
    pooled += p;
  }
  auto st = pool->Stats();
  std::printf(
      "mean:    raw Connector/C %8.0f stmt/s   sql::DB %8.0f stmt/s   ratio %.2f (goal >= 0.80)\n",
      raw / rounds, pooled / rounds, pooled / raw);
  std::printf("pool: %d open, %d idle, %lld waits, %lld closed for the idle limit\n",
              st.OpenConnections, st.Idle, static_cast<long long>(st.WaitCount),
              static_cast<long long>(st.MaxIdleClosed));
  // Drops the bench database at the end of the run, ignoring any error.
  auto server = sql::OpenDB(sql::mysql::NewConnector(Config(s, "")));
  (void)server->Exec(std::string("DROP DATABASE IF EXISTS ") + kDatabase);
  return 0;
}
