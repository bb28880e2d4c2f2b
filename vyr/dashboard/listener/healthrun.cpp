// Health runs: one agent's run (record it, ask the agent, store the answer, mark the run), the
// wait for a run another caller has under way, and the listing that runs a whole page.
//
// A run is a chain of steps rather than a thread: its store statements run on a few executor
// threads (the run's lanes), and its agent call is in flight on the agent client's own thread
// with no thread waiting for it; the answer hands the rest of the run back to the lanes. A
// page of hundreds of agents thus has all its agent calls in flight together on a handful of
// threads, while each run keeps its own order of statements.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/exec/exec.hpp"
#include "platform/exec/lanes.hpp"
#include "platform/exec/timer.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/lifetime/immortal.hpp"
#include "vyr/dashboard/listener/metrics.hpp"
#include "vyr/dashboard/listener/mgmthandler.hpp"
#include "vyr/microservices/common/policy/vyr2agent/vyr2agent.hpp"
#include "vyr/shared/clog/clog.hpp"

namespace listener {
namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;
using Done = std::function<void(RunHealthResult)>;

constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kFailed = "failed";
// The store threads one listing uses at most: enough to keep the database busy, few enough
// that a page of hundreds of agents does not take a thread per agent. Each thread also holds
// a database connection of its own and a share of the heap that outlives the listing, so
// fewer lanes leave less behind (bench/NOTES.md has the measurements).
constexpr int kListingLanes = 8;

// Each run is counted once, by how it ended, with the time since its start.
void countRun(steady_clock::time_point began, metrics::Counter& outcome) {
  stats::runTime.Observe(steady_clock::now() - began);
  outcome.Inc();
}

ctserr::Error waitFailure(std::string_view agentID, std::uint32_t runID, errors::error cause) {
  const std::string msg =
      gofmt::Sprintf("Error generating run health request for AgentID: %s & RunID: %d: %v",
                     agentID, runID, cause);
  clog::Error(msg);
  return ctserr::New(ctserr::ErrContactingAgentFailed, msg, std::move(cause));
}

// The wait for a run that another caller has under way: the run's status every poll interval
// (the first one interval after the start) until it ends or the context does.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  Waiter(context::Ctx ctx, std::uint32_t runID, std::string agentID, std::shared_ptr<exec::Lanes> lanes,
         Done done)
      : ctx_(std::move(ctx)),
        runID_(runID),
        agentID_(std::move(agentID)),
        lanes_(std::move(lanes)),
        done_(std::move(done)) {}

  void Start() {
    arm();
    context::AfterFuncHandle onEnd = ctx_->AfterFunc([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->lanes_->Post([self] { self->expire(); });
    });
    std::lock_guard lock(mu_);
    if (!finished_) onEnd_ = std::move(onEnd);
  }

 private:
  void arm() {
    std::lock_guard lock(mu_);
    if (finished_) return;
    timer_ = exec::AfterAt(steady_clock::now() + kPollInterval, [self = shared_from_this()] {
      self->lanes_->Post([self] { self->tick(); });
    });
  }

  // Claims the right to report; false when the other way out has it already.
  bool claim() {
    context::AfterFuncHandle onEnd;
    {
      std::lock_guard lock(mu_);
      if (finished_) return false;
      finished_ = true;
      exec::StopTimer(timer_);
      onEnd = std::move(onEnd_);
    }
    // Not waited for under the lock: a context hook that is running now only posts expire,
    // which finds the wait claimed.
    onEnd.Stop();
    return true;
  }

  void tick() {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
    }
    db::StatusResult status = db::Instance()->Bound(ctx_).GetRunStatus(runID_);
    if (status.err) {
      if (claim()) done_({{}, std::move(status.err)});
      return;
    }
    if (status.status == kCompleted) {
      if (!claim()) return;
      db::ServiceHealthResult stored = db::Instance()->GetServiceHealth(agentID_);
      done_({std::move(stored.health), std::move(stored.err)});
      return;
    }
    if (status.status == kFailed) {
      if (claim()) done_({{}, waitFailure(agentID_, runID_, nullptr)});
      return;
    }
    arm();
  }

  // The context ended first. A run still "running" whose start lies further back than any
  // live run can last was left by a process that died mid-run: it is ended here, so that the
  // next request for the agent starts a run of its own instead of waiting in turn.
  void expire() {
    if (!claim()) return;
    errors::error cause = ctx_->Err();
    if (cause == context::DeadlineExceeded()) {
      db::FailStaleResult stale =
          db::Instance()->FailStaleRun(runID_, system_clock::now() - kStaleRunAge);
      if (stale.marked) {
        clog::Infof("Run %d of agent %s started over %d seconds ago and was still running: "
                    "marked failed",
                    runID_, agentID_,
                    std::chrono::duration_cast<std::chrono::seconds>(kStaleRunAge).count());
      }
    }
    done_({{}, waitFailure(agentID_, runID_, std::move(cause))});
  }

  const context::Ctx ctx_;
  const std::uint32_t runID_;
  const std::string agentID_;
  const std::shared_ptr<exec::Lanes> lanes_;
  const Done done_;

  std::mutex mu_;
  bool finished_ = false;
  exec::TimerId timer_ = 0;
  context::AfterFuncHandle onEnd_;
};

// One agent's run, from the check for a run under way to the marking of its outcome.
class Run : public std::enable_shared_from_this<Run> {
 public:
  Run(context::Ctx ctx, std::string agentID, std::shared_ptr<exec::Lanes> lanes, Done done)
      : ctx_(std::move(ctx)),
        agentID_(std::move(agentID)),
        lanes_(std::move(lanes)),
        done_(std::move(done)) {}

  void Begin() {
    began_ = steady_clock::now();
    if (agentID_.empty()) {
      constexpr std::string_view kMessage = "Unable to run health. AgentID is empty";
      clog::Error(kMessage);
      report({{}, ctserr::New(ctserr::ErrInputError, kMessage)});
      return;
    }
    // The run's first statements wait for a pool connection within its deadline; the ones
    // that record its outcome run whatever became of it.
    const db::sqlDb store = db::Instance()->Bound(ctx_);
    db::RunningResult running = store.IsHealthJobRunning(agentID_);
    if (running.err) {
      report({{}, std::move(running.err)});
      return;
    }
    if (running.running) {
      Done waited = [done = done_, began = began_](RunHealthResult r) {
        countRun(began, stats::runsWaited);
        done(std::move(r));
      };
      std::make_shared<Waiter>(ctx_, running.runID, agentID_, lanes_, std::move(waited))->Start();
      return;
    }
    start_ = system_clock::now();
    db::RunIDResult added = store.AddRunHistory(agentID_, start_);
    if (added.err) {
      report({{}, std::move(added.err)});
      return;
    }
    runID_ = added.runID;
    db::HostResult host = store.GetAgentFromID(agentID_);
    if (host.err) {
      endFailed();
      report({{}, std::move(host.err)});
      return;
    }
    host_ = std::move(host.host);
    clog::Debugf("Run id for agentID %s is %d and host name is %s ", agentID_, runID_, host_);
    vyr2agent::StartRunHealth(ctx_, host_, agentID_, runID_,
                              [self = shared_from_this()](vyr2agent::RunHealthResult answer) {
                                self->lanes_->Post([self, answer = std::move(answer)]() mutable {
                                  self->afterCall(std::move(answer));
                                });
                              });
  }

 private:
  void afterCall(vyr2agent::RunHealthResult answer) {
    db::sqlDb* store = db::Instance();
    if (answer.err) {
      (void)store->UpdateRunStatus(runID_, kFailed);
      (void)store->UpdateAgentHealth(agentID_, "unknown", {}, 0);
      clog::Errorf("Error getting health for agent with ID: %s, runID: %v and hostname: %s ",
                   agentID_, runID_, host_);
      report({{}, std::move(answer.err)});
      return;
    }
    const std::int64_t lastRun =
        std::chrono::duration_cast<std::chrono::seconds>(start_.time_since_epoch()).count();
    model::RunHealthResp& resp = answer.resp;
    if (ctserr::Error err =
            store->UpdateAgentHealth(resp.AgentID, resp.Health, resp.ServiceHealth, lastRun)) {
      endFailed();
      report({{}, std::move(err)});
      return;
    }
    clog::Debugf("Marking job %d as completed ", runID_);
    ctserr::Error err = store->UpdateRunStatus(runID_, kCompleted);
    if (err) endFailed();
    report({model::RunHealthResp{.AgentID = agentID_,
                                 .Health = std::move(resp.Health),
                                 .ServiceHealth = std::move(resp.ServiceHealth),
                                 .LastRun = lastRun},
            std::move(err)});
  }

  // Every way out of the run's own work goes through here.
  void report(RunHealthResult result) {
    countRun(began_, result.err ? stats::runsFailed : stats::runsCompleted);
    done_(std::move(result));
  }

  // A run that cannot be completed is ended as failed, so that it blocks no later run; the
  // step's own error is still the one reported.
  void endFailed() {
    if (ctserr::Error err = db::Instance()->UpdateRunStatus(runID_, kFailed)) {
      clog::Errorf("Unable to mark run %d of agent %s as failed: %v", runID_, agentID_, err);
    }
  }

  const context::Ctx ctx_;
  const std::string agentID_;
  const std::shared_ptr<exec::Lanes> lanes_;
  const Done done_;
  steady_clock::time_point began_;
  system_clock::time_point start_;
  std::uint32_t runID_ = 0;
  std::string host_;
};

// One page entry's run under the listing's common deadline. record (when set) gets the
// result before the completion counter counts the run done.
void run(const context::Ctx& ctx, std::string agentID,
         const std::shared_ptr<exec::WaitGroup>& wg, system_clock::time_point deadline,
         const std::shared_ptr<exec::Lanes>& lanes, Done record) {
  auto [runCtx, cancel] = context::WithDeadline(ctx, deadline);
  auto r = std::make_shared<Run>(
      runCtx, std::move(agentID), lanes,
      [cancel = std::move(cancel), wg, record = std::move(record)](RunHealthResult result) {
        cancel();
        if (record) {
          if (result.err) result.resp = {};
          record(std::move(result));
        }
        wg->Done();
      });
  lanes->Post([r] { r->Begin(); });
}

// Turns among the listings that run their agents at the same time.
class ListingTurns {
 public:
  void SetLimit(int limit) {
    std::lock_guard lock(mu_);
    limit_ = limit;
  }

  // Waits for a turn until ctx ends; false when it ended first.
  bool Take(const context::Ctx& ctx) {
    context::AfterFuncHandle wake = ctx->AfterFunc([this] {
      std::lock_guard lock(mu_);
      freed_.notify_all();
    });
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return running_ < limit_ || ctx->Done(); });
    if (running_ >= limit_) return false;
    ++running_;
    return true;
  }

  void Give() {
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    freed_.notify_one();
  }

  int Limit() {
    std::lock_guard lock(mu_);
    return limit_;
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  int limit_ = kMaxListings;
  int running_ = 0;
};

ListingTurns& listingTurns() {
  static lifetime::Immortal<ListingTurns> turns;  // listings may still end while the process does
  return *turns;
}

// The code a listing shows for its first agent's failed run.
std::string codeOf(const ctserr::Error& err) {
  if (const ctserr::ErrorT* e = ctserr::AsErrorT(err)) return e->Code().String();
  return ctserr::ErrInternalError.String();
}

// Runs every agent of the page at once under the deadline and waits for them all; the first
// agent's result goes into resp.
void runPage(const context::Ctx& ctx, const std::vector<model::AgentHealth>& agents,
             system_clock::time_point deadline, model::GetAllAgentResp& resp) {
  auto wg = std::make_shared<exec::WaitGroup>();
  auto lanes = exec::Lanes::Make(kListingLanes);
  wg->Add(static_cast<int>(agents.size()));
  for (std::size_t i = 0; i < agents.size(); ++i) {
    Done record;
    if (i == 0) {
      record = [&resp](RunHealthResult result) {
        resp.ServiceHealth = std::move(result.resp);
        if (result.err) resp.ServiceErr = codeOf(result.err);
      };
    }
    run(ctx, agents[i].ID, wg, deadline, lanes, std::move(record));
  }
  wg->Wait();
}

}  // namespace

void Init(const Settings& settings) {
  listingTurns().SetLimit(settings.listings);
}

RunHealthResult RunHealth(const context::Ctx& ctx, std::string_view agentID) {
  auto done = std::make_shared<std::promise<RunHealthResult>>();
  std::future<RunHealthResult> result = done->get_future();
  auto r = std::make_shared<Run>(ctx, std::string(agentID), exec::Lanes::Make(1),
                                 [done](RunHealthResult res) { done->set_value(std::move(res)); });
  r->Begin();
  return result.get();
}

GetAllAgentsResult GetAllAgents(const context::Ctx& ctx, std::string_view query,
                                std::int64_t limit, std::int64_t offset) {
  const db::sqlDb store = db::Instance()->Bound(ctx);  // a caller who hangs up stops waiting
  db::AgentHealthResult page = store.GetAllAgentsHealth(query, limit, offset);
  if (page.err) {
    clog::Errorf("Error while getting agents: %v", page.err);
    return {{}, std::move(page.err)};
  }
  model::GetAllAgentResp resp;
  if (page.list.Vec().empty()) {
    clog::Debugf("No agents found, Get all agents resp %+v", resp);
    return {std::move(resp), nullptr};
  }

  const system_clock::time_point deadline = system_clock::now() + kRunLimit;
  auto [turnCtx, endTurnWait] = context::WithDeadline(ctx, deadline);
  const bool turn = listingTurns().Take(turnCtx);
  endTurnWait();
  if (!turn) {
    stats::listingsWithoutTurn.Inc();
    clog::Warn("Health listing ran no agent: ", listingTurns().Limit(),
               " listings ran theirs until its time limit passed or its caller left; the page "
               "is answered as stored");
    resp.ServiceErr = ctserr::ErrContactingAgentFailed.String();
  } else {
    runPage(ctx, page.list.Vec(), deadline, resp);
    listingTurns().Give();
  }

  db::AgentHealthResult again = store.GetAllAgentsHealth(query, limit, offset);
  if (again.err) {
    clog::Errorf("Error while getting agents: %v ", again.err);
    return {{}, std::move(again.err)};
  }
  resp.AgentHealth = std::move(again.list);
  clog::Debugf("Get all agents resp %+v", resp);
  return {std::move(resp), nullptr};
}

}  // namespace listener
