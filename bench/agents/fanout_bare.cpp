// The baseline client of bench/agents/fanout.sh: the same health checks written directly
// against libcurl, C style. One multi handle driven by the main thread, one easy handle per
// agent set up once and added again each round, connection reuse on (the multi handle's
// cache), one share of its own for the TLS sessions, and the TLS options of vyr2agent's
// client: the CA file as the only trust, the agent's address checked against its certificate,
// the client certificate and key from files, TLS 1.2 to 1.3.
//   fanout_bare CERTDIR FIRST COUNT PORT
// CERTDIR holds dev/stack/certs' ca.pem, client-cert.pem and client-key.pem. Rounds as in
// fanout_round.hpp; a new connection's handshake counts as resumed when OpenSSL says so.

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/agents/fanout_round.hpp"

namespace {

struct Transfer {
  CURL* easy = nullptr;
  std::string url;
  std::string body;
  bool sawTLS = false;  // the connection's TLS state was looked at
  bool resumed = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->sawTLS) {
    // Only while the transfer holds its connection: the SSL object is gone once it ends.
    t->sawTLS = true;
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(t->easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
        info->backend == CURLSSLBACKEND_OPENSSL && info->internals != nullptr) {
      t->resumed = SSL_session_reused(static_cast<SSL*>(info->internals)) == 1;
    }
  }
  t->body.append(data, size * n);
  return size * n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: fanout_bare CERTDIR FIRST COUNT PORT\n");
    return 2;
  }
  const std::string certs = argv[1];
  const std::vector<std::string> agents = fanout::Agents(argv[2], std::atoi(argv[3]), argv[4]);
  if (agents.empty()) {
    std::fprintf(stderr, "fanout_bare: bad FIRST or COUNT\n");
    return 2;
  }
  const std::string ca = certs + "/ca.pem";
  const std::string cert = certs + "/client-cert.pem";
  const std::string key = certs + "/client-key.pem";

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  // Every connection stays for the next round (by default the cache shrinks with the handles
  // removed); vyr2agent's client keeps 512 as well.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 512L);
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  std::string body;  // this round's request body, one for all

  std::vector<Transfer> transfers(agents.size());
  for (std::size_t i = 0; i < agents.size(); ++i) {
    Transfer& t = transfers[i];
    t.url = "https://" + agents[i] + fanout::kHealthPath;
    CURL* e = t.easy = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 300000L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSLCERT, cert.c_str());
    curl_easy_setopt(e, CURLOPT_SSLKEY, key.c_str());
    curl_easy_setopt(e, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) | CURL_SSLVERSION_MAX_TLSv1_3);
    curl_easy_setopt(e, CURLOPT_SHARE, share);
  }

  const int calls = static_cast<int>(transfers.size());
  const int rc = fanout::Serve("fanout_bare", calls, [&](unsigned n) {
    fanout::Outcome o;
    body = "{\"runId\":" + std::to_string(n) + "}";
    for (Transfer& t : transfers) {
      t.body.clear();
      t.sawTLS = t.resumed = false;
      curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_multi_add_handle(multi, t.easy);
    }
    int left = calls;
    while (left > 0) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* e = msg->easy_handle;
        Transfer* t = nullptr;
        curl_easy_getinfo(e, CURLINFO_PRIVATE, &t);
        long status = 0, opened = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &opened);
        if (msg->data.result == CURLE_OK && status == 200 &&
            t->body.find("\"health\":\"healthy\"") != std::string::npos) {
          ++o.ok;
        } else if (o.firstError.empty()) {
          o.firstError = t->url + ": " + curl_easy_strerror(msg->data.result) + ", status " +
                         std::to_string(status);
        }
        if (opened > 0) {
          o.connections += static_cast<std::uint64_t>(opened);
          ++o.handshakes;
          o.resumed += t->resumed ? 1 : 0;
        }
        curl_multi_remove_handle(multi, e);
        --left;
      }
      if (left > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    o.end = fanout::Clock::now();
    return o;
  });

  for (Transfer& t : transfers) curl_easy_cleanup(t.easy);
  curl_multi_cleanup(multi);
  curl_share_cleanup(share);
  curl_slist_free_all(headers);
  curl_global_cleanup();
  return rc;
}
