/*
 * Adds the config group with its export and import sub-commands, neither of which touches a
 * configuration: both end in one shared function that points the user to the web interface. CLI11
 * stores the flag values in a struct that the run lambdas keep alive, while the run functions
 * receive the positional arguments alone.
 */
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cmd/varnel/cli.hpp"
#include "cmd/varnel/dbcommand.hpp"

namespace varnel::cli {

namespace {

// The flags are accepted and ignored until the command line can do this itself; the run
// functions hold them so CLI11 has somewhere to write.
struct ConfigFlags {
  std::string config;
  std::string output;
  std::string exportPassphrase;
  std::string importPassphrase;
};

base::Status printWebHint(std::string_view what) {
  silenceLogging();
  fmt::print(
      "Config {} via CLI coming in a future update.\n"
      "Use the web UI: http://localhost:8443/settings → Backup & Restore\n",
      what);
  // The hint counts as success, so no error or usage text follows it.
  return {};
}

base::Status runConfigExport(const Args&) {
  return printWebHint("export");
}

base::Status runConfigImport(const Args&) {
  return printWebHint("import");
}

}  // namespace

void addConfigCommand(Command& root) {
  // CLI11 writes into these fields while parsing, after this function has returned, so the
  // lambdas' shared pointers have to keep them alive.
  auto flags = std::make_shared<ConfigFlags>();
  auto& group = addGroup(root, "config", "Export or import configuration", flags->config);
  auto& exp = group.add("export", "Export encrypted configuration backup",
                        [flags](const Args& args) { return runConfigExport(args); });
  exp.app().add_option("-o,--output", flags->output,
                       "Output file (default: varnel-backup-DATE.varnel-backup)");
  exp.app().add_option("-p,--passphrase", flags->exportPassphrase,
                       "Encryption passphrase (min 8 chars)");
  auto& imp = group.add(
      "import [file]", "Import encrypted configuration backup",
      [flags](const Args& args) { return runConfigImport(args); }, 1);
  imp.app().add_option("-p,--passphrase", flags->importPassphrase, "Decryption passphrase");
}

}  // namespace varnel::cli
