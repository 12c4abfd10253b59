/*
 * Turns stored connections into a protocol handler plus an endpoint with its secrets opened, and
 * decides whether a job may go on to its files. beginRun drives a run: it stores the pre-check
 * state, lets preflight open and test both sides, opens them again through openSides and compares
 * their places before handing them over. openConnection is the shared step that loads the row,
 * fills in a missing base place, finds the handler and builds the endpoint. Failures become a
 * JobOutcome whose code names the side, and an empty code means the check passed. CheckConnection
 * tests one connection outside a job and returns the plain error.
 */
#include <fmt/format.h>

#include "internal/crypto/crypto.hpp"
#include "internal/log/log.hpp"
#include "internal/protocol/local.hpp"
#include "internal/transfer/engine/engine.hpp"
#include "internal/transfer/errors.hpp"
#include "internal/transfer/job_codes.hpp"

// Opening stored connections: the preflight, the opening of both sides for the transfer and the
// scheduler's connection check. Whether the sides are apart is same_place.cpp's.
namespace varnel::transfer {

namespace {

using Opened = std::pair<std::shared_ptr<protocol::Handler>, protocol::Endpoint>;

// An empty secret stays empty; one that does not open fails with step.
base::Result<std::string> openSecret(const std::string& sealed, const std::string& credentialKey,
                                     std::string_view step) {
  if (sealed.empty()) return std::string();
  auto plain = crypto::Decrypt(sealed, credentialKey);
  if (!plain) return std::unexpected(plain.error().wrap(step));
  return plain;
}

// Texts that name the failing secret in the error. They are passed in because openConnection and
// CheckConnection word them differently. Both fill the struct by position, so the field order must
// stay password, key, passphrase.
struct SecretSteps {
  std::string_view password;
  std::string_view sshKey;
  std::string_view sshPassphrase;
};

// Opens the secrets one after another and stops at the first that fails, so an endpoint never
// carries a sealed or partly opened set. The path is separate from the connection's own base: a
// job passes the pair's path, the connection check passes BasePath.
base::Result<protocol::Endpoint> endpointOf(const database::queries::Connection& conn,
                                            const std::string& path,
                                            const std::string& credentialKey,
                                            const SecretSteps& steps) {
  auto pass = openSecret(conn.Password, credentialKey, steps.password);
  if (!pass) return std::unexpected(pass.error());
  auto sshKey = openSecret(conn.SshKey, credentialKey, steps.sshKey);
  if (!sshKey) return std::unexpected(sshKey.error());
  auto passphrase = openSecret(conn.SshPassphrase, credentialKey, steps.sshPassphrase);
  if (!passphrase) return std::unexpected(passphrase.error());
  return protocol::Endpoint{
      .Protocol = conn.Protocol,
      .Path = path,
      .Host = conn.Host,
      .Port = static_cast<int>(conn.Port),
      .User = conn.Username,
      .Pass = std::move(*pass),
      .Domain = conn.Domain,
      .AuthMethod = conn.AuthMethod,
      .SSHKey = std::move(*sshKey),
      .SSHPassphrase = std::move(*passphrase),
      .BaseRealPath = protocol::savedPlaceAt(conn.BasePath, conn.BaseRealPath, path),
  };
}

// A connection saved before bases kept their place takes the place its base leads to at its
// first run.
base::Status recordBasePlace(const base::Context& ctx, const database::queries::Queries& queries,
                             database::queries::Connection& conn) {
  // Set on the caller's row as well as in the database, because endpointOf reads it from that same
  // row right afterwards.
  conn.BaseRealPath = protocol::savedBaseRealPath(conn.Protocol, conn.BasePath);
  // No place found is not a failure: nothing is stored, the run goes on, and the next opening
  // tries again because the field is still empty.
  if (conn.BaseRealPath.empty()) return {};
  auto st = queries.RecordConnectionBaseRealPath(ctx, conn.ID, conn.BaseRealPath);
  if (!st) return std::unexpected(st.error().wrapf("record base folder of connection {}", conn.ID));
  return {};
}

std::string titled(const base::Error& err) {
  return fmt::format("{}: {}", ClassifyError(err).Title, err.message());
}

JobOutcome sideFailure(std::string_view side, const base::Error& err) {
  return {PreflightCode(side, err), titled(err)};
}

// A failed connection test: a missing path has its own code and message on either side.
JobOutcome testFailure(std::string_view side, const base::Error& err) {
  // ClassifyError is not told the side, so a missing path comes back under the source's code for
  // both. With side "dst", "stat /dst: no such file or directory" therefore has to be turned into
  // kCodeDstPathNotFound here.
  if (ClassifyError(err).Code == kCodeSrcPathNotFound) {
    if (side == "src") return {kCodeSrcPathNotFound, "Source path not found: " + err.message()};
    return {kCodeDstPathNotFound, "Destination path not found: " + err.message()};
  }
  return sideFailure(side, err);
}

// Neither side answered: both are named, each with its class title and cause.
JobOutcome bothFailure(const base::Error& src, const base::Error& dst) {
  return {kCodeBothUnreachable,
          fmt::format("Source: {} ({}) \u2014 Destination: {} ({})", ClassifyError(src).Title,
                      src.message(), ClassifyError(dst).Title, dst.message())};
}

}  // namespace

base::Result<Opened> Engine::openConnection(const base::Context& ctx,
                                            const std::string& connectionID,
                                            const std::string& path) {
  auto conn = queries_.GetConnection(ctx, connectionID);
  if (!conn) return std::unexpected(conn.error().wrapf("load connection {}", connectionID));
  // Must come before endpointOf, which derives the endpoint's BaseRealPath from this field. A
  // failure to store the place fails the opening.
  if (conn->BaseRealPath.empty()) VN_TRY(recordBasePlace(ctx, queries_, *conn));
  auto handler = registry_->Get(conn->Protocol);
  if (!handler) return std::unexpected(handler.error());
  auto ep = endpointOf(*conn, path, credentialKey_,
                       {"decrypt password", "decrypt ssh key", "decrypt ssh passphrase"});
  if (!ep) return std::unexpected(ep.error());
  return Opened{std::move(*handler), std::move(*ep)};
}

// Opens both sides before testing either, so a secret that does not open is reported without a
// connection test. The handlers and endpoints made here are dropped at the end; only the outcome
// is kept.
JobOutcome Engine::preflight(const base::Context& ctx, const Pair& pair) {
  auto src = openConnection(ctx, pair.SrcConnectionID, pair.SrcPath);
  if (!src) {
    // The source has already failed; the destination is opened only to choose between naming one
    // side and naming both. It is not tested here, so a destination that opens counts as fine.
    auto dst = openConnection(ctx, pair.DstConnectionID, pair.DstPath);
    if (dst) return sideFailure("src", src.error());
    return bothFailure(src.error(), dst.error());
  }
  auto dst = openConnection(ctx, pair.DstConnectionID, pair.DstPath);
  if (!dst) return sideFailure("dst", dst.error());
  if (auto st = src->first->TestConnection(ctx, src->second); !st) {
    // The destination is tested even though the job is already lost, so that one message can name
    // both sides. If it answers, only the source is reported.
    if (auto dt = dst->first->TestConnection(ctx, dst->second); !dt)
      return bothFailure(st.error(), dt.error());
    return testFailure("src", st.error());
  }
  if (auto st = dst->first->TestConnection(ctx, dst->second); !st)
    return testFailure("dst", st.error());
  // The empty code is what beginRun reads as passed.
  return {};
}

// Loads both connections afresh instead of reusing what preflight opened, so a row changed or
// removed in between can still fail here. Such a failure carries the side's code, as in preflight.
std::expected<JobSides, JobOutcome> Engine::openSides(const base::Context& ctx, const Pair& pair) {
  auto src = openConnection(ctx, pair.SrcConnectionID, pair.SrcPath);
  if (!src) return std::unexpected(sideFailure("src", src.error()));
  auto dst = openConnection(ctx, pair.DstConnectionID, pair.DstPath);
  if (!dst) return std::unexpected(sideFailure("dst", dst.error()));
  return JobSides{std::move(src->first), std::move(dst->first), std::move(src->second),
                  std::move(dst->second)};
}

// None means the job has already been ended through endEarly, so the caller just returns, as
// executeResumeJob does. The sides are returned only after all steps have passed.
std::optional<JobSides> Engine::beginRun(Run& run) {
  // Stored before the sides are contacted. If this fails, the job ends with an empty code, since
  // neither side is to blame.
  if (auto st = queries_.UpdateJobPreCheck(run.ctx, run.jobID); !st) {
    endEarly(run, "", "failed to update state: " + st.error().message());
    return std::nullopt;
  }
  if (auto [code, message] = preflight(run.ctx, *run.pair); !code.empty()) {
    log::warn().str("job_id", run.jobID).str("code", code).msg(message);
    endEarly(run, code, message);
    return std::nullopt;
  }
  auto sides = openSides(run.ctx, *run.pair);
  if (!sides) {
    endEarly(run, sides.error().Code, sides.error().Message);
    return std::nullopt;
  }
  // Both sides answered; a pair whose sides overlap is refused before anything is read.
  if (auto [code, message] = samePlace(run, *sides); !code.empty()) {
    log::warn().str("job_id", run.jobID).str("code", code).msg(message);
    endEarly(run, code, message);
    return std::nullopt;
  }
  return std::move(*sides);
}

// Tests the connection at its own base path. Unlike openConnection it does not record a missing
// base place, so a check leaves the stored row as it was.
base::Status Engine::CheckConnection(const base::Context& ctx, const std::string& connectionID) {
  database::queries::Queries own(db_);
  auto conn = own.GetConnection(ctx, connectionID);
  if (!conn) return std::unexpected(conn.error().wrap("connection not found"));
  auto handler = registry_->Get(conn->Protocol);
  if (!handler)
    return std::unexpected(handler.error().wrapf("unknown protocol {}", conn->Protocol));
  // A secret that does not open fails the check instead of being sent sealed.
  auto ep = endpointOf(*conn, conn->BasePath, credentialKey_,
                       {"decrypting password", "decrypting ssh key", "decrypting ssh passphrase"});
  if (!ep) return std::unexpected(ep.error());
  return (*handler)->TestConnection(ctx, *ep);
}

}  // namespace varnel::transfer
