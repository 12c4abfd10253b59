/*
 * Builds an engine over a migrated test database and gives tests helpers to store connections and
 * pairs, run jobs and read back what happened. SetUp wires key, event bus, log capture and
 * handlers into the engine, and a job's effects then come back through database rows, the event
 * subscription, captured log lines and recorded mails. Log lines and mails share one mutex, as
 * they may arrive on other threads. A background job is started with runAsync and collected with
 * join, and the free functions at the end write, read and compare file trees on disk.
 */
#include "internal/transfer/engine/engine_testing.hpp"

#include <cstdlib>
#include <fstream>

#include "internal/base/random.hpp"
#include "internal/transfer/connection_testing.hpp"

namespace varnel::transfer::testing {

namespace q = database::queries;

void EngineTest::SetUp() {
  MigratedDbTest::SetUp();
  // A fatal assertion in the base SetUp leaves only that function, so without this check the setup
  // would go on without a usable database.
  if (HasFatalFailure()) return;
  key_ = *crypto::GenerateKey();
  bus_ = std::make_shared<events::Bus>();
  // Subscribed before the engine exists, so nothing it publishes comes too early to be seen.
  sub_ = bus_->Subscribe();
  cfg_.MaxParallelStreams = 2;
  log::setLevel(log::Level::Debug);
  log::setOutput(log::Format::Json, [this](std::string_view line) {
    std::lock_guard lock(mu_);
    logLines_.emplace_back(line);
  });
  src_ = protocol::testing::NewFakeHandler("sftp");
  dst_ = protocol::testing::NewFakeHandler("smb");
  // Builds the engine as well, so the key, bus and config must be set by now.
  useHandlers(src_, dst_);
  srcConn_ = addConnection("sftp", "/", *crypto::Encrypt("secret", key_));
  dstConn_ = addConnection("smb");
}

void EngineTest::TearDown() {
  // The background job uses engine_ and runResult_, so it must end before either goes. The log
  // sink captures this fixture and is replaced next, and the database goes last.
  if (runner_.joinable()) runner_.join();
  engine_.reset();
  log::setOutput(log::Format::Json, log::stderrSink());
  log::setLevel(log::Level::Info);
  MigratedDbTest::TearDown();
}

void EngineTest::useHandlers(std::shared_ptr<protocol::Handler> src,
                             std::shared_ptr<protocol::Handler> dst) {
  useHandlers({std::move(src), std::move(dst)});
}

void EngineTest::useHandlers(const std::vector<std::shared_ptr<protocol::Handler>>& handlers) {
  registry_ = std::make_shared<protocol::Registry>();
  for (const auto& h : handlers)
    registry_->Register(h);
  // Handlers are changed by replacing the whole engine, so this must not run while a runAsync job
  // is still using engine_.
  makeEngine();
}

void EngineTest::makeEngine() {
  engine_ = NewEngine(db_, q::Queries(db_), registry_, bus_, &cfg_, key_);
  engine_->SetNotifier([this](const email::JobSummary& n) {
    std::lock_guard lock(mu_);
    mails_.push_back(n);
  });
}

std::string EngineTest::addConnection(const std::string& protocol, const std::string& basePath,
                                      const std::string& sealedPassword) {
  q::CreateConnectionParams p;
  p.ID = base::newUUID();
  p.Name = protocol + " " + p.ID;
  // The ID in the name keeps two connections over one protocol apart.
  p.Protocol = protocol;
  p.BasePath = basePath;
  p.Password = sealedPassword;
  p.Enabled = 1;
  auto conn = q::Queries(db_).CreateConnection(ctx, p);
  EXPECT_TRUE(conn) << conn.error().message();
  // EXPECT lets the test go on after a failure, so the caller then gets an empty ID.
  return conn ? conn->ID : "";
}

std::string EngineTest::addConnection(const protocol::Endpoint& ep) {
  return storeConnection(q::Queries(db_), ep, key_);
}

std::string EngineTest::addPair(const std::string& mode, const std::string& include,
                                const std::string& exclude) {
  return addPair(srcConn_, "/src", dstConn_, "/dst", mode, include, exclude);
}

std::string EngineTest::addPair(const std::string& srcConn, const std::string& srcPath,
                                const std::string& dstConn, const std::string& dstPath,
                                const std::string& mode, const std::string& include,
                                const std::string& exclude) {
  q::CreateTransferPairParams p;
  p.ID = base::newUUID();
  p.Name = "Nightly";
  p.SrcConnectionID = srcConn;
  p.SrcProtocol = p.DstProtocol = "local";  // informational; the connections decide
  p.SrcPath = srcPath;
  p.DstConnectionID = dstConn;
  p.DstPath = dstPath;
  p.Mode = mode;
  p.Enabled = 1;
  p.FilterInclude = include;
  p.FilterExclude = exclude;
  auto pair = q::Queries(db_).CreateTransferPair(ctx, p);
  EXPECT_TRUE(pair) << pair.error().message();
  return pair ? pair->ID : "";
}

std::string EngineTest::run(const std::string& pairID) {
  auto id = engine_->RunJob(ctx, pairID);
  EXPECT_TRUE(id) << id.error().message();
  return id ? *id : "";
}

void EngineTest::runAsync(const std::string& pairID) {
  // pairID is captured by value because the caller's string may be gone before the thread reads
  // it. Assigning over a runner that is still joinable first waits for that thread to end.
  runner_ = std::jthread([this, pairID] { runResult_ = engine_->RunJob(ctx, pairID); });
}

std::string EngineTest::join() {
  // Joining makes the thread's write to runResult_ visible here. Without an earlier runAsync, or
  // on a second call, there is no thread to join and this throws.
  runner_.join();
  EXPECT_TRUE(runResult_) << runResult_.error().message();
  return runResult_ ? *runResult_ : "";
}

JobRow EngineTest::job(const std::string& id) {
  return readJob(*db_, id);
}

std::vector<FileRow> EngineTest::files(const std::string& jobID) {
  return readFiles(*db_, jobID);
}

std::vector<events::Event> EngineTest::drainEvents() {
  auto [done, cancel] = base::withCancel(base::Context::background());
  // Cancelled up front, so receive does not wait for further events once the queue is empty and
  // the loop ends.
  cancel();
  std::vector<events::Event> out;
  while (auto e = sub_.queue->receive(done))
    out.push_back(std::move(*e));
  return out;
}

std::vector<std::string> EngineTest::eventTypes(const std::vector<events::Event>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs)
    out.push_back(e.Type);
  return out;
}

std::vector<email::JobSummary> EngineTest::mails() {
  std::lock_guard lock(mu_);
  return mails_;
}

std::vector<std::pair<nlohmann::json, std::size_t>> EngineTest::logsWhere(
    const std::function<bool(const std::string&)>& wanted) {
  // Held while wanted runs, so the predicate must not log or call mails(): the mutex is not
  // recursive.
  std::lock_guard lock(mu_);
  std::vector<std::pair<nlohmann::json, std::size_t>> out;
  for (const auto& line : logLines_) {
    // With exceptions off, a line that isn't JSON gives a discarded value and is passed over. An
    // object without a message is offered to wanted as "".
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && wanted(j.value("message", "")))
      out.emplace_back(std::move(j), line.size());
  }
  return out;
}

std::vector<nlohmann::json> EngineTest::logs(const std::string& msg) {
  std::vector<nlohmann::json> out;
  for (auto& [j, size] : logsWhere([&](const std::string& m) { return m == msg; }))
    out.push_back(std::move(j));
  return out;
}

std::vector<std::pair<nlohmann::json, std::size_t>> EngineTest::logsStartingWith(
    std::string_view prefix) {
  return logsWhere([&](const std::string& m) { return m.starts_with(prefix); });
}

void EngineTest::sql(std::string_view text, const database::Args& args) {
  auto r = db_->exec(ctx, text, args);
  // ASSERT returns from this helper only; the calling test carries on after a failed statement.
  ASSERT_TRUE(r) << r.error().message();
}

void writeFile(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string readFile(const std::filesystem::path& p) {
  // A file that can't be opened reads as "", just like an empty one.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    // Tested first because is_directory follows links: a link to a folder must give "link:" and
    // its target, not "dir".
    if (e.is_symlink())
      out[rel] = "link:" + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      out[rel] = "dir";
    else
      out[rel] = "file:" + readFile(e.path());
  }
  return out;
}

}  // namespace varnel::transfer::testing
