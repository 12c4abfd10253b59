/*
 * Lists the stored connections and tests one of them from the command line. Both commands silence
 * logging, open the database named by the configuration and read from it; the test then turns the
 * row into an endpoint with its secrets decrypted and hands that to the handler registered for the
 * protocol. The source of the handlers is process-wide state, so a replacement has to be set
 * before the test command runs.
 */
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cmd/varnel/cli.hpp"
#include "cmd/varnel/dbcommand.hpp"
#include "cmd/varnel/table.hpp"
#include "internal/base/context.hpp"
#include "internal/base/strings.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/protocol/registry.hpp"

namespace varnel::cli {

namespace {

using database::queries::Connection;

// The function-local static is returned by reference, so the setter and runConnectionsTest share
// one slot. It starts out empty, which selects the real handlers.
RegistryMaker& registryMaker() {
  static RegistryMaker make;
  return make;
}

base::Status runConnectionsList(const std::string& configPath) {
  silenceLogging();
  auto opened = openDB(configPath);
  if (!opened) return base::fail(opened.error());
  auto& store = *opened;
  auto ctx = base::Context::background();
  auto conns = store->queries.ListConnections(ctx);
  if (!conns) return base::fail(conns.error().wrap("list connections"));
  if (conns->empty()) {
    fmt::print("No connections configured.\n");
    return {};
  }
  Table table;
  table.add("ID\tNAME\tPROTOCOL\tHOST\tENABLED");
  for (const auto& c : *conns) {
    // A local connection has no remote host to show, so its base path fills the HOST column.
    const auto& host = c.Protocol == "local" ? c.BasePath : c.Host;
    table.add(fmt::format("{}\t{}\t{}\t{}\t{}", shortID(c.ID), c.Name, c.Protocol, host,
                          c.Enabled != 0 ? "yes" : "no"));
  }
  table.print();
  return {};
}

// A secret that cannot be opened, or is not opened for want of a key, stays empty.
std::string openSecret(const std::string& sealed, const std::string& credentialKey) {
  if (sealed.empty() || credentialKey.empty()) return "";
  auto plain = crypto::Decrypt(sealed, credentialKey);
  return plain ? std::move(*plain) : "";
}

// The three secrets are opened separately, so one that fails to decrypt leaves the others usable.
// Designated initializers must follow the declaration order of Endpoint.
protocol::Endpoint endpointOf(const Connection& c, const std::string& credentialKey) {
  return {
      .Protocol = c.Protocol,
      .Path = c.BasePath,
      .Host = c.Host,
      .Port = static_cast<int>(c.Port),
      .User = c.Username,
      .Pass = openSecret(c.Password, credentialKey),
      .Domain = c.Domain,
      .AuthMethod = c.AuthMethod,
      .SSHKey = openSecret(c.SshKey, credentialKey),
      .SSHPassphrase = openSecret(c.SshPassphrase, credentialKey),
      .BaseRealPath = c.BaseRealPath,
  };
}

base::Status runConnectionsTest(const std::string& configPath, const std::string& id) {
  silenceLogging();
  auto opened = openDB(configPath);
  if (!opened) return base::fail(opened.error());
  auto& store = *opened;
  auto ctx = base::Context::background();
  auto conn = store->queries.GetConnection(ctx, id);
  if (!conn) return base::failf("connection {} not found", base::quote(id));
  // A setting that cannot be read counts as no key: the secrets then stay empty and the test still
  // runs.
  auto credentialKey =
      store->queries.GetSetting(ctx, database::queries::kCredentialKeySetting).value_or("");
  auto endpoint = endpointOf(*conn, credentialKey);

  const auto& make = registryMaker();
  auto registry = make ? make(store->cfg.Transfer.TempDir)
                       : protocol::Registry::NewRegistry(store->cfg.Transfer.TempDir);
  auto handler = registry->Get(conn->Protocol);
  if (!handler) return base::failf("unsupported protocol {}", base::quote(conn->Protocol));

  fmt::print("Testing connection {} ({})... ", base::quote(conn->Name),
             base::terminalText(conn->Protocol));
  // The line has no newline yet, so without this flush it could stay buffered while the peer is
  // being contacted.
  std::fflush(stdout);
  if (auto st = (*handler)->TestConnection(ctx, endpoint); !st) {
    // The peer's reply is part of the message; it reaches the terminal as text.
    fmt::print("FAILED\n  {}\n", base::terminalText(st.error().message()));
    // A failed test ends the process at once, without the framework's error and usage text.
    std::fflush(nullptr);
    // _Exit runs no destructors and need not flush stdio, so the flush before it is what gets the
    // FAILED text out.
    std::_Exit(1);
  }
  fmt::print("OK\n");
  (void)(*handler)->Close();
  return {};
}

}  // namespace

void setConnectionsRegistry(RegistryMaker make) {
  registryMaker() = std::move(make);
}

void addConnectionsCommand(Command& root) {
  // Parsing fills this string after the function has returned; both lambdas share its ownership
  // and read it only when they run.
  auto configPath = std::make_shared<std::string>();
  auto& group = addGroup(root, "connections", "Manage connections", *configPath);
  group.add("list", "List all connections",
            [configPath](const Args&) { return runConnectionsList(*configPath); });
  // The final 1 is the required number of arguments, which is what makes args[0] valid in the
  // lambda.
  group.add(
      "test [id]", "Test a connection",
      [configPath](const Args& args) { return runConnectionsTest(*configPath, args[0]); }, 1);
}

}  // namespace varnel::cli
