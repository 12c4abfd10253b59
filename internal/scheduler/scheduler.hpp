#pragma once

// The minute scheduler over schedule expressions; it reaches the engine and the workflows only
// through the interfaces it owns (job_engine.hpp, workflow_runner.hpp).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/time_source.hpp"
#include "internal/base/waitgroup.hpp"
#include "internal/database/db.hpp"
#include "internal/database/queries/queries.hpp"
#include "internal/scheduler/cron.hpp"
#include "internal/scheduler/job_engine.hpp"
#include "internal/scheduler/workflow_runner.hpp"

namespace varnel::scheduler {

// Starts due transfer pairs and scheduled workflows once a minute, on the minute. Owned
// through a shared_ptr: its tasks keep it alive until they end.
class Scheduler : public std::enable_shared_from_this<Scheduler> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Made only by New.
  Scheduler(Key, std::shared_ptr<database::Conn> db, std::shared_ptr<JobEngine> engine,
            std::shared_ptr<base::TimeSource> clock);

  // Begins the minute loop.
  void Start();
  // Until a runner is attached, ticks skip the workflows.
  void SetWorkflowRunner(std::shared_ptr<WorkflowRunner> runner);
  // Ends the loop, cancels every run the scheduler launched and waits for them all.
  void Stop();
  // Waits until the work of every tick so far (listings, connection checks, launches) has
  // ended, or ctx ends (false); for tests that step the clock.
  bool waitTicks(const base::Context& ctx);

 private:
  friend std::shared_ptr<Scheduler> New(std::shared_ptr<database::Conn>, std::shared_ptr<JobEngine>,
                                        std::shared_ptr<base::TimeSource>);
  void run();
  void loop();
  // Sleeps until the wall clock reaches `minute`; false once stopped.
  bool sleepUntilWall(base::SysTime minute, bool logDelay);
  // Runs the tick of a minute on a task of its own, so a slow tick delays no later one.
  void startTick(base::SysTime minute);
  // Runs work on a task of its own, counted as tick work and waited for by Stop.
  void spawnTickWork(std::function<void()> work);
  void tick(base::SysTime minute);
  void tickPairs(const CronTime& t);
  void tickWorkflows(const CronTime& t);
  void considerPair(const database::queries::TransferPair& pair, const CronTime& t);
  // On a task of its own: the pair's two connection tests in order, then the launch.
  void checkAndLaunch(const database::queries::TransferPair& pair, const std::string& schedule);
  // Connection tests of a due pair; true when both passed.
  bool checkConnections(const database::queries::TransferPair& pair);
  void launchPair(const database::queries::TransferPair& pair, const std::string& schedule);
  void runPairJob(const std::string& pairID, const std::string& pairName);
  void considerTrigger(const database::queries::ListScheduledWorkflowTriggersRow& row,
                       const CronTime& t, const std::shared_ptr<WorkflowRunner>& runner);
  void runWorkflow(const std::string& workflowID, const std::string& name,
                   const std::shared_ptr<WorkflowRunner>& runner);

  database::queries::Queries queries_;
  std::shared_ptr<JobEngine> engine_;
  std::shared_ptr<base::TimeSource> clock_;
  // The stop signal: Stop cancels it, every wait and every launched run watches it.
  base::Context done_;
  base::CancelFunc stop_;
  base::WaitGroup wg_;        // the loop, every tick task and every launched run
  base::WaitGroup tickWork_;  // the tick tasks and their connection checks

  std::mutex mu_;
  std::shared_ptr<WorkflowRunner> wfRunner_;
  std::set<std::string> checkingPairIDs_;  // connection tests under way
  std::set<std::string> runningPairIDs_;
  std::set<std::string> runningWorkflowIDs_;
  std::map<std::string, std::int64_t> failCounts_;
};

// A scheduler with its own Queries over db; it starts nothing until Start.
std::shared_ptr<Scheduler> New(std::shared_ptr<database::Conn> db,
                               std::shared_ptr<JobEngine> engine,
                               std::shared_ptr<base::TimeSource> clock = base::systemTime());

}  // namespace varnel::scheduler
