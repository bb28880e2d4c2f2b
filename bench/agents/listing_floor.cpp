// The floor of one getallagents listing, for bench/agents/listing.sh: the same work as the
// daemon's listing of a page, written directly against Connector/C and libcurl with nothing
// in between. The page is read; every agent of it gets a run (run check, run insert, host
// look-up on a store thread, the health call in one libcurl multi handle, then the health
// and run-status updates back on a store thread); the page is read again once every run has
// ended. The store threads are CONNS threads, each with its own connection (over mutual TLS
// with the stack's CA, client certificate and key, as the daemon reaches the database), that
// take the runs' steps in the order they are posted, as the daemon's listing lanes do. The
// statements go as text (one round trip each, as the daemon's cached prepared statements).
// The health calls use the daemon's certificate files (CERTDIR: rootCAs/SSCert.pem,
// servercert.pem, serverkey.pem), HTTP/1.1, TLS 1.2 or later, connection reuse.
//
//   listing_floor cold|warm CERTDIR CONNS LIMIT OFFSET
//
// The database settings come from VYR_TEST_DB_{HOST,PORT,USER,PASS,CA,CERT,KEY}. The
// connections are opened before the clock starts. cold: one listing with a fresh multi handle
// (no connection to any agent yet); warm: one listing to open the agents' connections, then
// the measured one on the same handle. Prints one line:
//   listing MS cpu MS runs N failed N connect MS
// (wall time of the measured listing, this process's CPU time during it, the runs made and
// how many of them failed, and the time opening the database connections took).

#include <curl/curl.h>
#include <mysql.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPageRead =
    "SELECT "
    "dashboard_agents.id,dashboard_agents.name,dashboard_agents.health,dashboard_runinfo_latest."
    "status,dashboard_runinfo_latest.starttime FROM dashboard_agents LEFT OUTER JOIN "
    "dashboard_runinfo_latest on dashboard_agents.id = dashboard_runinfo_latest.agentid where "
    "iscluster = 0 AND name LIKE '%%' order by name DESC LIMIT %lld,%lld";

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double cpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "listing_floor: %s is not set\n", name);
    std::exit(2);
  }
  return v;
}

[[noreturn]] void fatal(const char* what, MYSQL* m) {
  std::fprintf(stderr, "listing_floor: %s: %s\n", what, mysql_error(m));
  std::exit(1);
}

MYSQL* connect() {
  MYSQL* m = mysql_init(nullptr);
  unsigned tcp = MYSQL_PROTOCOL_TCP;
  my_bool on = 1;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &tcp);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET time_zone='+00:00'");
  mysql_optionsv(m, MYSQL_OPT_SSL_CA, env("VYR_TEST_DB_CA"));
  mysql_optionsv(m, MYSQL_OPT_SSL_CERT, env("VYR_TEST_DB_CERT"));
  mysql_optionsv(m, MYSQL_OPT_SSL_KEY, env("VYR_TEST_DB_KEY"));
  mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  if (mysql_real_connect(m, env("VYR_TEST_DB_HOST"), env("VYR_TEST_DB_USER"),
                         env("VYR_TEST_DB_PASS"), "QELDashboard",
                         static_cast<unsigned>(std::atoi(env("VYR_TEST_DB_PORT"))), nullptr,
                         0) == nullptr) {
    fatal("connect", m);
  }
  return m;
}

std::string quoted(MYSQL* m, const std::string& s) {
  std::string out(s.size() * 2 + 3, '\0');
  out[0] = '\'';
  unsigned long n = mysql_real_escape_string(m, out.data() + 1, s.data(), s.size());
  out.resize(n + 1);
  out += '\'';
  return out;
}

void run(MYSQL* m, const std::string& q) {
  if (mysql_real_query(m, q.data(), q.size()) != 0) fatal(q.c_str(), m);
}

// Runs a statement that returns rows; row(fields) for each.
template <typename Row>
void select(MYSQL* m, const std::string& q, Row row) {
  run(m, q);
  MYSQL_RES* res = mysql_store_result(m);
  if (res == nullptr) fatal("store result", m);
  while (MYSQL_ROW r = mysql_fetch_row(res)) row(r);
  mysql_free_result(res);
}

std::string nowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "'%Y-%m-%d %H:%M:%S'", &tm);
  return buf;
}

std::vector<std::string> readPage(MYSQL* m, long long limit, long long offset) {
  char q[1024];
  std::snprintf(q, sizeof q, kPageRead, limit * (offset - 1), limit);
  std::vector<std::string> ids;
  select(m, q, [&](MYSQL_ROW r) { ids.emplace_back(r[0]); });
  return ids;
}

struct Agent {
  std::string id;
  unsigned long long runID = 0;
  std::string host;
  std::string body;  // the health answer
  bool failed = false;
};

// Store threads, each with its connection, taking steps in the order posted.
class Lanes {
 public:
  explicit Lanes(int n) {
    for (int i = 0; i < n; ++i) conns_.push_back(connect());
  }
  ~Lanes() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    for (MYSQL* m : conns_) mysql_close(m);
  }
  void Start() {
    for (MYSQL* m : conns_) threads_.emplace_back([this, m] { loop(m); });
  }
  void Post(std::function<void(MYSQL*)> step) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(step));
    }
    cv_.notify_one();
  }
  MYSQL* First() const { return conns_.front(); }

 private:
  void loop(MYSQL* m) {
    for (;;) {
      std::function<void(MYSQL*)> step;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        step = std::move(queue_.front());
        queue_.pop_front();
      }
      step(m);
    }
  }

  std::vector<MYSQL*> conns_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void(MYSQL*)>> queue_;
  bool stop_ = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The health calls: one multi handle driven by the thread that calls Drive.
class Caller {
 public:
  explicit Caller(const std::string& certs)
      : ca_(certs + "/rootCAs/SSCert.pem"),
        cert_(certs + "/servercert.pem"),
        key_(certs + "/serverkey.pem") {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 512L);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
  }
  ~Caller() {
    curl_multi_cleanup(multi_);
    curl_share_cleanup(share_);
    curl_slist_free_all(headers_);
  }

  // From any thread: asks agent a for its health; done(a) runs on the driving thread.
  void Call(Agent* a) {
    {
      std::lock_guard lock(mu_);
      pending_.push_back(a);
    }
    curl_multi_wakeup(multi_);
  }
  void Wake() { curl_multi_wakeup(multi_); }

  // Runs transfers until finished() holds.
  template <typename Done, typename Finished>
  void Drive(Done done, Finished finished) {
    while (!finished()) {
      std::vector<Agent*> start;
      {
        std::lock_guard lock(mu_);
        start.swap(pending_);
      }
      for (Agent* a : start) add(a);
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* e = msg->easy_handle;
        Agent* a = nullptr;
        curl_easy_getinfo(e, CURLINFO_PRIVATE, &a);
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        a->failed = msg->data.result != CURLE_OK || status != 200;
        if (a->failed && fails_++ < 3) {
          std::fprintf(stderr, "listing_floor: %s: %s (HTTP %ld)\n", a->host.c_str(),
                       curl_easy_strerror(msg->data.result), status);
        }
        curl_multi_remove_handle(multi_, e);
        curl_easy_cleanup(e);
        done(a);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

 private:
  void add(Agent* a) {
    CURL* e = curl_easy_init();
    const std::string url = "https://" + a->host + "/api/v1/coreagent/gethealth";
    const std::string body = "{\"runId\":" + std::to_string(a->runID) + "}";
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSLCERT, cert_.c_str());
    curl_easy_setopt(e, CURLOPT_SSLKEY, key_.c_str());
    curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(e, CURLOPT_SHARE, share_);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &a->body);
    curl_easy_setopt(e, CURLOPT_PRIVATE, a);
    curl_multi_add_handle(multi_, e);
  }

  const std::string ca_, cert_, key_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::mutex mu_;
  std::vector<Agent*> pending_;
  int fails_ = 0;
};

// The health text of an answer {"serviceHealth":[...],"health":"healthy"}.
std::string healthOf(const std::string& body) {
  const std::string key = "\"health\":\"";
  std::size_t at = body.rfind(key);
  if (at == std::string::npos) return "unknown";
  at += key.size();
  return body.substr(at, body.find('"', at) - at);
}

// A field of /proc/self/status in kB (VmRSS, VmHWM).
long statusKB(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kb = std::atol(line + n + 1);
  }
  std::fclose(f);
  return kb;
}

struct Outcome {
  double ms = 0;
  double cpu = 0;
  std::size_t runs = 0;
  int failed = 0;
};

Outcome listing(Lanes& lanes, Caller& caller, long long limit, long long offset) {
  const double cpu0 = cpuMs();
  const Clock::time_point t0 = Clock::now();
  std::vector<Agent> agents;
  for (std::string& id : readPage(lanes.First(), limit, offset)) {
    agents.emplace_back();
    agents.back().id = std::move(id);
  }
  std::atomic<std::size_t> ended{0};

  auto after = [&](Agent* a) {
    lanes.Post([&, a](MYSQL* m) {
      const std::string id = quoted(m, a->id);
      const std::string health = a->failed ? "unknown" : healthOf(a->body);
      run(m, "UPDATE dashboard_agents set health = " + quoted(m, health) +
                 ", servicehealth=" + quoted(m, a->failed ? "" : a->body) + " where id = " + id);
      run(m, "UPDATE dashboard_runhistory set status=" +
                 std::string(a->failed ? "'failed'" : "'completed'") + ",endtime=" + nowText() +
                 " where id=" + std::to_string(a->runID));
      ended.fetch_add(1);
      caller.Wake();
    });
  };
  for (Agent& agent : agents) {
    lanes.Post([&, a = &agent](MYSQL* m) {
      const std::string id = quoted(m, a->id);
      bool busy = false;
      select(m, "SELECT id FROM dashboard_runinfo_latest WHERE agentid = " + id +
                    " AND STATUS = 'running'",
             [&](MYSQL_ROW) { busy = true; });
      if (busy) std::fprintf(stderr, "listing_floor: agent %s has a run under way\n", id.c_str());
      run(m, "INSERT INTO dashboard_runhistory(agentid,status,starttime) VALUES (" + id +
                 ",'running'," + nowText() + ")");
      a->runID = mysql_insert_id(m);
      select(m, "SELECT host FROM dashboard_agents WHERE id= " + id,
             [&](MYSQL_ROW r) { a->host = r[0]; });
      caller.Call(a);
    });
  }
  caller.Drive(after, [&] { return ended.load() == agents.size(); });
  (void)readPage(lanes.First(), limit, offset);

  Outcome out{msSince(t0), cpuMs() - cpu0, agents.size(), 0};
  for (const Agent& a : agents) out.failed += a.failed ? 1 : 0;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || (std::strcmp(argv[1], "cold") != 0 && std::strcmp(argv[1], "warm") != 0)) {
    std::fprintf(stderr, "usage: listing_floor cold|warm CERTDIR CONNS LIMIT OFFSET\n");
    return 2;
  }
  const bool warm = std::strcmp(argv[1], "warm") == 0;
  const int conns = std::atoi(argv[3]);
  const long long limit = std::atoll(argv[4]);
  const long long offset = std::atoll(argv[5]);
  if (conns <= 0 || limit <= 0 || offset <= 0) {
    std::fprintf(stderr, "listing_floor: CONNS, LIMIT and OFFSET must be positive\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  mysql_library_init(0, nullptr, nullptr);
  Outcome out;
  double connectMs = 0;
  long rssBefore = 0, rssAfter = 0;
  {
    const Clock::time_point c0 = Clock::now();
    Lanes lanes(conns);
    connectMs = msSince(c0);
    lanes.Start();
    Caller caller(argv[2]);
    if (warm) (void)listing(lanes, caller, limit, offset);
    rssBefore = statusKB("VmRSS");
    out = listing(lanes, caller, limit, offset);
    rssAfter = statusKB("VmRSS");  // the agents' connections still cached
  }
  std::printf("listing %.1f cpu %.1f runs %zu failed %d connect %.1f rss %.1f %.1f %.1f\n", out.ms,
              out.cpu, out.runs, out.failed, connectMs, rssBefore / 1024.0,
              statusKB("VmHWM") / 1024.0, rssAfter / 1024.0);
  mysql_library_end();
  curl_global_cleanup();
  return out.failed == 0 ? 0 : 1;
}
