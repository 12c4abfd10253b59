/*
 * Serves the web pages and actions for transfer jobs, called pairs in routes and queries: a list,
 * a form for new and existing jobs, deletion, schedule switches and a JSON check of one side's
 * path. A posted form becomes a PairForm, which is checked and then copied into the query
 * parameters or, when refused, turned back into the JSON the form page shows. Stored rows hold
 * full paths while the form edits sub-paths, so saving joins the connection's base path on and
 * editing takes it off again. Successful saves and the redirecting actions end at the list page.
 */
#include "internal/server/handlers_pairs.hpp"

#include <fmt/format.h>

#include "internal/base/random.hpp"
#include "internal/base/strings.hpp"
#include "internal/http/form.hpp"
#include "internal/log/log.hpp"
#include "internal/scheduler/cron.hpp"
#include "internal/server/endpoints.hpp"
#include "internal/server/json_body.hpp"
#include "internal/server/middleware/csrf.hpp"
#include "internal/server/render/escape.hpp"
#include "internal/server/schedule_view.hpp"
#include "internal/transfer/scanner.hpp"

namespace varnel::server {

namespace {

using database::queries::Connection;
using database::queries::TransferPair;
using nlohmann::json;

constexpr std::string_view kPairsListPage = "pairs_list.html";
constexpr std::string_view kPairsFormPage = "pairs_form.html";

// The value is what the form posts and the row stores; label and description are display text, so
// they can be reworded without touching saved jobs.
struct Mode {
  const char* value;
  const char* label;
  const char* description;
};

// Feeds both the form's choices, in this order, and the check made on saving. A value added here
// is accepted at once, so the code that runs jobs has to understand it first.
constexpr Mode kModes[] = {
    {"copy", "Copy",
     "Copy new/changed files to destination. Skip files that already exist with the same size."},
    {"copy_overwrite", "Copy (Overwrite All)",
     "Copy ALL files, overwriting existing files regardless of size."},
    {"move", "Move", "Copy new/changed files, then DELETE from source after successful transfer."},
    {"move_overwrite", "Move (Overwrite All)",
     "Copy ALL files (overwrite), then DELETE from source."},
    {"sync_mirror", "Sync (Mirror)",
     "Make destination an exact mirror of source. Extra destination files are DELETED."},
    {"sync_update", "Sync (Update Only)",
     "Copy new/changed files only. Don't delete anything from destination."},
};

// Compares contents exactly, case and spaces included: "move" is found, "Move" and " move" are
// not.
bool knownMode(std::string_view mode) {
  for (const auto& m : kModes)
    if (mode == m.value) return true;
  return false;
}

// What the create and update forms post, trimmed as stored.
struct PairForm {
  // The sub-paths are relative to the connection's base path, except where storedSubpath falls
  // back to the full one.
  std::string name, mode, schedule, srcConnectionID, srcSubpath, dstConnectionID, dstSubpath,
      filterInclude, filterExclude, filterDateAfter, filterDateBefore;
  // Kept as a number to match the row's column; exactly 1 counts as on when the form is drawn.
  std::int64_t enabled = 0;
};

// Does no checking itself, so save must run its checks on the result before using it. Connection
// ids, sub-paths and a non-empty mode are taken exactly as posted.
PairForm readPairForm(const http::Request& r) {
  PairForm f;
  f.name = trimmed(r, "name");
  f.mode = r.formValue("mode");
  // Filled in before knownMode sees it, so a post without a mode is saved as a copy job instead of
  // being refused.
  if (f.mode.empty()) f.mode = "copy";
  f.schedule = trimmed(r, "schedule");
  // Only the exact text "1" switches the job on; an empty value or "on" gives 0.
  f.enabled = r.formValue("enabled") == "1" ? 1 : 0;
  f.srcConnectionID = r.formValue("src_connection_id");
  f.srcSubpath = r.formValue("src_subpath");
  f.dstConnectionID = r.formValue("dst_connection_id");
  f.dstSubpath = r.formValue("dst_subpath");
  f.filterInclude = trimmed(r, "filter_include");
  f.filterExclude = trimmed(r, "filter_exclude");
  f.filterDateAfter = trimmed(r, "filter_date_after");
  f.filterDateBefore = trimmed(r, "filter_date_before");
  return f;
}

// A date the clock cannot hold would read as no date at all when the job runs.
std::string dateRefusal(const PairForm& f) {
  // Goes through pointers so the date texts aren't copied. The first bad date ends the loop, so
  // with both wrong the user is told about Modified After alone.
  for (const auto& [label, text] : {std::pair{"Modified After", &f.filterDateAfter},
                                    std::pair{"Modified Before", &f.filterDateBefore}})
    if (!transfer::parseFilterDate(*text))
      return fmt::format("{} must be a date from {} to {}", label, transfer::kFirstFilterDate,
                         transfer::kLastFilterDate);
  // An empty result means both dates are accepted; save tests for exactly that.
  return "";
}

// Builds the form's Pair object from stored, default or just-refused values alike, so the page
// needs one shape. The id is empty for a job not yet saved, and IDPath is its form for use inside
// a URL.
json pairView(const std::string& id, const PairForm& f) {
  return {{"ID", id},
          {"IDPath", http::escapePathSegment(id)},
          {"Name", f.name},
          {"SrcConnectionID", f.srcConnectionID},
          {"SrcSubpath", f.srcSubpath},
          {"DstConnectionID", f.dstConnectionID},
          {"DstSubpath", f.dstSubpath},
          {"Mode", f.mode},
          {"Schedule", f.schedule},
          {"Enabled", f.enabled},
          {"EnabledChecked", f.enabled == 1},
          {"FilterInclude", f.filterInclude},
          {"FilterExclude", f.filterExclude},
          {"FilterDateAfter", f.filterDateAfter},
          {"FilterDateBefore", f.filterDateBefore}};
}

// A connection named "Backup" with protocol "sftp" is labelled "Backup (sftp)". If the selected id
// isn't in the list, as with a connection that is no longer enabled, no option is marked.
json connectionOptions(const std::vector<Connection>& conns, const std::string& selected) {
  // Starts as an array so that no connections gives [] and not null.
  json out = json::array();
  for (const auto& c : conns)
    out.push_back({{"ID", c.ID},
                   {"Label", fmt::format("{} ({})", c.Name, c.Protocol)},
                   {"Protocol", c.Protocol},
                   {"BasePath", c.BasePath},
                   {"Selected", c.ID == selected}});
  return out;
}

// A selected value outside kModes marks nothing, which is what happens when an unknown mode is
// refused and the form is shown again.
json modeOptions(const std::string& selected) {
  json out = json::array();
  for (const auto& m : kModes)
    out.push_back({{"Value", m.value},
                   {"Label", m.label},
                   {"Description", m.description},
                   {"Selected", selected == m.value}});
  return out;
}

json pairListRow(const TransferPair& p) {
  // A schedule of spaces alone counts as none, and DescribeCron is then not called. ScheduleActive
  // comes from a separate column, so a row can have either one without the other.
  const bool scheduled = !base::trimSpace(p.Schedule).empty();
  return {{"ID", p.ID},
          {"IDPath", http::escapePathSegment(p.ID)},
          {"Name", p.Name},
          {"SrcProtocol", p.SrcProtocol},
          {"SrcPath", p.SrcPath},
          {"SrcPath_html", htmlPathBreaks(p.SrcPath)},
          {"SrcConnectionID", p.SrcConnectionID},
          {"DstProtocol", p.DstProtocol},
          {"DstPath", p.DstPath},
          {"DstPath_html", htmlPathBreaks(p.DstPath)},
          {"DstConnectionID", p.DstConnectionID},
          {"Schedule", p.Schedule},
          {"HasSchedule", scheduled},
          {"ScheduleActive", p.ScheduleEnabled == 1},
          {"ScheduleText", scheduled ? scheduler::DescribeCron(p.Schedule) : ""},
          {"Enabled", p.Enabled},
          {"IsEnabled", p.Enabled == 1}};
}

// Holds nothing but the environment and has const handlers, so one instance can serve all the
// routes; data for a single request belongs in locals.
class PairHandlers {
 public:
  explicit PairHandlers(HandlerEnv env) : env_(std::move(env)) {}

  void list(http::Request& r, http::Response& w) const {
    auto pairs = q().ListTransferPairs(r.ctx);
    if (!pairs) {
      log::error().err(pairs.error()).msg("Failed to list jobs");
      return http::writeError(w, 500, "Internal server error");
    }
    json rows = json::array();
    bool hasSchedules = false;
    for (const auto& p : *pairs) {
      rows.push_back(pairListRow(p));
      // Uses the same blank test as pairListRow, so the page-wide flag is true exactly when at
      // least one row has HasSchedule set.
      hasSchedules = hasSchedules || !base::trimSpace(p.Schedule).empty();
    }
    env_.renderPage(w, 200, kPairsListPage,
                    {{"CSRFToken", middleware::GetToken(r)},
                     {"Active", "pairs"},
                     {"Title", "Jobs"},
                     {"HasPairs", !rows.empty()},
                     {"Pairs", rows},
                     {"HasSchedules", hasSchedules}});
  }

  // Sets mode and enabled by hand because a fresh PairForm has an empty mode and is switched off.
  void newForm(http::Request& r, http::Response& w) const {
    auto conns = q().ListEnabledConnections(r.ctx);
    if (!conns) return connectionsFailed(w, conns.error());
    PairForm empty;
    empty.mode = "copy";
    empty.enabled = 1;
    renderForm(r, w, 200, false, pairView("", empty), *conns, "");
  }

  // A failed lookup leads back to the list with the reason in the log, unlike toggleSchedule,
  // which answers 404.
  void editForm(http::Request& r, http::Response& w) const {
    const std::string id = r.pathParam("id");
    auto pair = q().GetTransferPair(r.ctx, id);
    if (!pair) {
      log::error().err(pair.error()).str("id", id).msg("Job not found");
      return http::redirect(w, "/pairs", 303);
    }
    auto conns = q().ListEnabledConnections(r.ctx);
    if (!conns) return connectionsFailed(w, conns.error());
    PairForm f;
    f.name = pair->Name;
    f.mode = pair->Mode;
    f.schedule = pair->Schedule;
    f.enabled = pair->Enabled;
    f.srcConnectionID = pair->SrcConnectionID;
    // The row holds the full path, but save puts the base path in front of whatever the form
    // posts, so the base has to come off here.
    f.srcSubpath = storedSubpath(r.ctx, pair->SrcConnectionID, pair->SrcPath);
    f.dstConnectionID = pair->DstConnectionID;
    f.dstSubpath = storedSubpath(r.ctx, pair->DstConnectionID, pair->DstPath);
    f.filterInclude = pair->FilterInclude;
    f.filterExclude = pair->FilterExclude;
    f.filterDateAfter = pair->FilterDateAfter;
    f.filterDateBefore = pair->FilterDateBefore;
    renderForm(r, w, 200, true, pairView(id, f), *conns, "");
  }

  // Both share save, so a check added there covers new and edited jobs; the flag picks the id's
  // origin, the query and the wording.
  void create(http::Request& r, http::Response& w) const { save(r, w, false); }
  void update(http::Request& r, http::Response& w) const { save(r, w, true); }

  // The audit entry and the event follow a successful delete only. A failure shows in the log, and
  // the browser is sent to the list either way.
  void remove(http::Request& r, http::Response& w) const {
    const std::string id = r.pathParam("id");
    if (auto st = q().DeleteTransferPair(r.ctx, id); !st) {
      log::error().err(st.error()).str("id", id).msg("Failed to delete job");
    } else {
      log::info().str("id", id).msg("Job deleted");
      env_.auditLog(r, {"pair", id, "", "delete", "Deleted job"});
      publish(*env_.bus, events::kEventStatsUpdated, "Job deleted");
    }
    // Status 303 makes the browser fetch the list with GET, so reloading the page doesn't repeat
    // the delete.
    http::redirect(w, "/pairs", 303);
  }

  // Reads the stored flag and asks for the opposite; a value other than 1 counts as off and is
  // enabled. This is the schedule's own flag, separate from the job's Enabled.
  void toggleSchedule(http::Request& r, http::Response& w) const {
    const std::string id = r.pathParam("id");
    auto pair = q().GetTransferPair(r.ctx, id);
    if (!pair) {
      log::error().err(pair.error()).str("id", id).msg("schedule toggle: job not found");
      return http::writeError(w, 404, "Job not found");
    }
    if (pair->ScheduleEnabled == 1) {
      if (auto st = q().DisablePairSchedule(r.ctx, id); !st)
        log::error().err(st.error()).msg("disable job schedule");
      else
        log::info().str("job", pair->Name).msg("Schedule disabled");
    } else {
      if (auto st = q().EnablePairSchedule(r.ctx, id); !st)
        log::error().err(st.error()).msg("enable job schedule");
      else
        log::info().str("job", pair->Name).msg("Schedule enabled");
    }
    http::redirect(w, "/pairs", 303);
  }

  // Acts through one query without an id, not through the rows on the page. Failure is logged and
  // the redirect is the same.
  void disableAll(http::Request& r, http::Response& w) const {
    if (auto st = q().DisableAllSchedules(r.ctx); !st)
      log::error().err(st.error()).msg("disable all schedules");
    else
      log::info().msg("All schedules disabled");
    http::redirect(w, "/pairs", 303);
  }

  void enableAll(http::Request& r, http::Response& w) const {
    if (auto st = q().EnableAllSchedules(r.ctx); !st)
      log::error().err(st.error()).msg("enable all schedules");
    else
      log::info().msg("All schedules enabled");
    http::redirect(w, "/pairs", 303);
  }

  // Tests the connection and sub-path sent in the body, so a side can be tried before the job is
  // saved. A malformed request gets 400 and a refused sub-path 422, but a test that fails still
  // gets 200, so the caller must read the body to learn the outcome.
  void testSide(http::Request& r, http::Response& w) const {
    std::string connectionId, subpath;
    JsonBody body;
    if (!body.parse(r.body) ||
        !body.texts({{"connection_id", &connectionId}, {"subpath", &subpath}}))
      return env_.jsonResp(w, 400, errorWithStatus("Invalid request body"));
    if (connectionId.empty())
      return env_.jsonResp(w, 400, errorWithStatus("No connection selected"));
    // Runs before the endpoint is built, using the same check as save, so a sub-path refused here
    // would be refused there too.
    if (auto st = checkSubpath(subpath); !st)
      return env_.jsonResp(w, 422, errorWithStatus(st.error().message()));
    auto ep = buildEndpointFromConn(r.ctx, q(), env_.credentialKey, connectionId, subpath);
    if (!ep) return env_.jsonResp(w, 200, errorWithStatus(ep.error().message()));
    // The protocol comes from the endpoint built for the connection, not from the request.
    auto handler = env_.registry->Get(ep->Protocol);
    if (!handler)
      return env_.jsonResp(w, 200, errorWithStatus("Unsupported protocol: " + ep->Protocol));
    if (auto st = (*handler)->TestConnection(r.ctx, *ep); !st) {
      log::warn().err(st.error()).str("connection_id", connectionId).msg("Job path test failed");
      return env_.jsonResp(w, 200, errorWithStatus(st.error().message()));
    }
    log::info()
        .str("connection_id", connectionId)
        .str("path", ep->Path)
        .msg("Job path test passed");
    env_.jsonResp(w, 200, {{"status", "ok"}, {"path", ep->Path}});
  }

 private:
  const database::queries::Queries& q() const { return env_.queries; }

  // Returns void so that a handler can report and leave in one return statement. The cause goes to
  // the log and the client gets a general message.
  static void connectionsFailed(http::Response& w, const base::Error& e) {
    log::error().err(e).msg("Failed to list enabled connections");
    http::writeError(w, 500, "Internal server error");
  }

  // The sub-path the form shows for a stored full path; the whole path when the side has no
  // connection or it is gone.
  std::string storedSubpath(const base::Context& ctx, const std::string& connectionId,
                            const std::string& fullPath) const {
    if (connectionId.empty()) return fullPath;
    // Any lookup error is treated as a missing connection, so the form still opens.
    auto c = q().GetConnection(ctx, connectionId);
    if (!c) return fullPath;
    return extractSubpath(c->BasePath, fullPath);
  }

  // Expects pair to have the shape pairView builds: a missing connection id or mode would be null,
  // and converting that to a string throws.
  void renderForm(const http::Request& r, http::Response& w, int status, bool editing, json pair,
                  const std::vector<Connection>& conns, const std::string& error) const {
    // Copied out here because pair is moved into data below.
    const std::string src = pair["SrcConnectionID"];
    const std::string dst = pair["DstConnectionID"];
    const std::string mode = pair["Mode"];
    json connList = json::array();
    for (const auto& c : conns)
      connList.push_back({{"ID", c.ID}, {"Name", c.Name}, {"Protocol", c.Protocol}});
    json data = {{"CSRFToken", middleware::GetToken(r)},
                 {"Active", "pairs"},
                 {"Title", editing ? "Edit Job" : "New Job"},
                 {"Editing", editing},
                 {"Connections", std::move(connList)},
                 {"SrcOptions", connectionOptions(conns, src)},
                 {"DstOptions", connectionOptions(conns, dst)},
                 {"Modes", modeOptions(mode)},
                 {"Pair", std::move(pair)}};
    addScheduleBuilderRanges(data);
    // The key exists only when there is a message, so a clean form carries no Error entry at all.
    if (!error.empty()) data["Error"] = error;
    env_.renderPage(w, status, kPairsFormPage, data);
  }

  // Shows the form again with status 422 and the user's own input. If the connections can't be
  // loaded it goes on with an empty list instead of a 500, so the typed values and the message
  // survive.
  void failForm(http::Request& r, http::Response& w, bool editing, const std::string& id,
                const PairForm& f, const std::string& error) const {
    auto conns = q().ListEnabledConnections(r.ctx);
    renderForm(r, w, 422, editing, pairView(id, f), conns ? *conns : std::vector<Connection>{},
               error);
  }

  // Checks run in a fixed order: both connections, both sub-paths, mode, dates, then the write. A
  // missing connection ends in a plain 400, while later refusals and a failed write go through
  // failForm and keep the input.
  void save(http::Request& r, http::Response& w, bool editing) const {
    // A new job gets its id before the checks. If it is refused, failForm receives an empty id
    // instead, and the next attempt draws a fresh one.
    const std::string id = editing ? r.pathParam("id") : base::newUUID();
    PairForm f = readPairForm(r);
    // The whole connection is needed, not just proof that it exists: its protocol and base path
    // are copied into the job's row.
    auto src = q().GetConnection(r.ctx, f.srcConnectionID);
    if (!src) {
      log::error()
          .err(src.error())
          .str("src_id", f.srcConnectionID)
          .msg("Source connection not found");
      return http::writeError(w, 400, "Source connection not found");
    }
    auto dst = q().GetConnection(r.ctx, f.dstConnectionID);
    if (!dst) {
      log::error()
          .err(dst.error())
          .str("dst_id", f.dstConnectionID)
          .msg("Destination connection not found");
      return http::writeError(w, 400, "Destination connection not found");
    }
    // Must come before fill, which joins these texts to the base paths. The source is checked
    // first, so its message wins when both are bad.
    for (const auto* sub : {&f.srcSubpath, &f.dstSubpath})
      if (auto st = checkSubpath(*sub); !st)
        return failForm(r, w, editing, editing ? id : "", f, st.error().message());
    // Any other text would run as a plain copy, which is not what was asked for.
    if (!knownMode(f.mode))
      return failForm(r, w, editing, editing ? id : "", f, "Unknown transfer mode: " + f.mode);
    if (auto refusal = dateRefusal(f); !refusal.empty())
      return failForm(r, w, editing, editing ? id : "", f, refusal);

    // Generic because the update and create parameters are different types with the same field
    // names; a field added here reaches both. It reads src and dst, so it may run only after both
    // lookups have succeeded.
    auto fill = [&](auto& p) {
      p.Name = f.name;
      p.SrcConnectionID = f.srcConnectionID;
      p.SrcProtocol = src->Protocol;
      p.SrcPath = buildFullPath(src->BasePath, f.srcSubpath);
      p.DstConnectionID = f.dstConnectionID;
      p.DstProtocol = dst->Protocol;
      p.DstPath = buildFullPath(dst->BasePath, f.dstSubpath);
      p.Mode = f.mode;
      p.Schedule = f.schedule;
      p.Enabled = f.enabled;
      p.FilterInclude = f.filterInclude;
      p.FilterExclude = f.filterExclude;
      p.FilterDateAfter = f.filterDateAfter;
      p.FilterDateBefore = f.filterDateBefore;
      p.ID = id;
    };
    // Starts as success and takes on an error if the query fails, which brings the two queries'
    // results into one check below.
    base::Status st;
    if (editing) {
      database::queries::UpdateTransferPairParams p;
      fill(p);
      if (auto saved = q().UpdateTransferPair(r.ctx, p); !saved)
        st = std::unexpected(saved.error());
    } else {
      database::queries::CreateTransferPairParams p;
      fill(p);
      if (auto saved = q().CreateTransferPair(r.ctx, p); !saved)
        st = std::unexpected(saved.error());
    }
    // Used in the log line, the message on the form and as the audit action, so changing the word
    // changes what the audit log records.
    const char* verb = editing ? "update" : "create";
    if (!st) {
      log::error().err(st.error()).msg(fmt::format("Failed to {} job", verb));
      return failForm(r, w, editing, editing ? id : "", f,
                      fmt::format("Failed to {} job: {}", verb, st.error().message()));
    }
    log::info().str("id", id).str("name", f.name).msg(editing ? "Job updated" : "Job created");
    env_.auditLog(r, {"pair", id, f.name, verb, editing ? "Updated job" : "Created job"});
    // Creating and deleting publish this event; an update neither adds nor removes a job and
    // publishes nothing.
    if (!editing)
      publish(*env_.bus, events::kEventStatsUpdated, fmt::format("Job '{}' created", f.name));
    http::redirect(w, "/pairs", 303);
  }

  HandlerEnv env_;
};

}  // namespace

// Makes one handler object from a copy of env and registers its methods on the group.
void addPairsRoutes(const HandlerEnv& env, http::Group& g) {
  auto h = std::make_shared<const PairHandlers>(env);
  // Each returned function holds its own copy of the shared pointer, which keeps the handler alive
  // after this function returns. Capturing h by reference would leave the routes with a dangling
  // one.
  auto bind = [h](void (PairHandlers::*fn)(http::Request&, http::Response&) const) {
    return [h, fn](http::Request& r, http::Response& w) { ((*h).*fn)(r, w); };
  };
  g.post("/pairs/schedules/disable-all", bind(&PairHandlers::disableAll));
  g.post("/pairs/schedules/enable-all", bind(&PairHandlers::enableAll));
  g.get("/pairs", bind(&PairHandlers::list));
  g.get("/pairs/new", bind(&PairHandlers::newForm));
  g.post("/pairs/new", bind(&PairHandlers::create));
  // The name in braces must stay "id", since the handlers read it with pathParam("id").
  g.get("/pairs/{id}/edit", bind(&PairHandlers::editForm));
  g.post("/pairs/{id}/edit", bind(&PairHandlers::update));
  g.post("/pairs/{id}/delete", bind(&PairHandlers::remove));
  g.post("/pairs/{id}/schedule/toggle", bind(&PairHandlers::toggleSchedule));
  g.post("/api/pairs/test", bind(&PairHandlers::testSide));
}

}  // namespace varnel::server
