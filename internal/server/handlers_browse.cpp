/*
 * Serves four POST routes that list folders or create one, each reading a JSON body and answering
 * in JSON. A stored connection and settings sent in the body both lead to a protocol handler from
 * the registry and share one reply path, while the local listing reads this machine's directories
 * itself. A malformed request gets 400 and unfit connection texts get 422; an unknown protocol or
 * an unreadable folder gets 200 with an error status in the body. The routes share one handler
 * object whose methods are const. Mount table parsing and the home folder lookup need no request
 * and can be called alone.
 */
#include "internal/server/handlers_browse.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/base/slashpath.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/database/queries/connection_fields.hpp"
#include "internal/platform/mkdir.hpp"
#include "internal/server/endpoints.hpp"
#include "internal/server/json_body.hpp"

namespace varnel::server {

namespace {

using nlohmann::json;

// These stand in the "path" member in place of a path and are compared before the path is cleaned
// and opened.
constexpr std::string_view kDrives = "__drives__";
constexpr std::string_view kHome = "__home__";
constexpr std::string_view kDownloads = "__downloads__";

bool isFolder(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as one here, unlike in subFolders. A failed
  // stat reads as "not a folder".
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "\040" and the like, as the kernel writes blanks and tabs in mount paths.
std::string decodeMountPath(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three characters must follow the backslash; a shorter tail such as "\04" at the end is
    // copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      auto digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // Read in base 8: "040" is 32, a blank.
        out.push_back(static_cast<char>(std::stoi(std::string(digits), nullptr, 8)));
        // Passes two digits and lands on the third; the loop's own step then moves beyond it.
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool realFileSystem(std::string_view source, std::string_view type) {
  static const std::set<std::string_view> network = {"nfs",  "nfs4",  "cifs",
                                                     "smb3", "smbfs", "fuse.sshfs"};
  // A local disk is known by its source under /dev/. A share has a source such as
  // "server:/export", so it is known by its type instead. Entries like proc or tmpfs match
  // neither.
  return source.starts_with("/dev/") || network.contains(type);
}

// The sub-folders of a folder of this machine, sorted by name; links are not followed.
base::Result<std::vector<std::string>> subFolders(const std::string& dir) {
  // The directory is closed on every return. unique_ptr does not call its deleter for a null
  // pointer, so a failed open needs no special care.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return std::unexpected(base::errnoError(errno, "open " + dir));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder = e->d_type == DT_DIR;
    // Some file systems do not report the entry type. lstat then decides, and it does not follow
    // links, so a link to a folder is left out on this path as well.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::lstat((dir == "/" ? "/" + name : dir + "/" + name).c_str(), &st) == 0 &&
               S_ISDIR(st.st_mode);
    }
    if (folder) names.push_back(std::move(name));
  }
  // readdir promises no order. The comparison is by bytes, so "B" comes before "a".
  std::sort(names.begin(), names.end());
  return names;
}

std::string joinFolder(const std::string& dir, const std::string& name) {
  return base::joinPath({dir, name});
}

// The base path, "/" and the relative path, or the base path alone.
std::string currentOf(const std::string& base, const std::string& rel) {
  return rel.empty() ? base : base + "/" + rel;
}

json folderNames(const std::vector<protocol::FileInfo>& entries) {
  json dirs = json::array();
  for (const auto& e : entries)
    if (e.IsDir) dirs.push_back(json{{"name", e.Path}});
  return dirs;
}

// A NUL byte would cut the path short in the file-system call: nothing is listed or made
// under the shorter name.
bool hasNul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

json listing(const std::string& current, json dirs) {
  return json{{"current", current}, {"dirs", std::move(dirs)}, {"status", "ok"}};
}

// Keeps no state between requests beyond its environment, which is what lets the routes share one
// const instance.
class BrowseHandlers {
 public:
  explicit BrowseHandlers(HandlerEnv env) : env_(std::move(env)) {}

  // The caller names a connection id and a path below its base; the endpoint itself is built from
  // the stored connection.
  void connection(http::Request& r, http::Response& w) const {
    std::string id, rel;
    JsonBody body;
    // The NUL check must stay last, since rel is filled by the call before it.
    if (!body.parse(r.body) || !body.texts({{"connection_id", &id}, {"path", &rel}}) || hasNul(rel))
      return answer(w, 400, errorWithStatus("Invalid request body"));
    if (id.empty()) return answer(w, 400, errorWithStatus("No connection selected"));
    auto ep = buildEndpointFromConn(r.ctx, env_.queries, env_.credentialKey, id, "");
    if (!ep) return answer(w, 200, errorWithStatus(ep.error().message()));
    auto handler = env_.registry->Get(ep->Protocol);
    if (!handler) return answer(w, 200, errorWithStatus("Unknown protocol: " + ep->Protocol));
    readDir(r, w, **handler, *ep, rel);
  }

  // Lists with settings from the body. The id serves only to find a stored password when none was
  // typed.
  void direct(http::Request& r, http::Response& w) const {
    protocol::Endpoint ep;
    std::string rel, id;
    JsonBody body;
    if (!body.parse(r.body) || !body.integer("port", ep.Port) ||
        !body.texts({{"protocol", &ep.Protocol},
                     {"host", &ep.Host},
                     {"base_path", &ep.Path},
                     {"username", &ep.User},
                     {"password", &ep.Pass},
                     {"domain", &ep.Domain},
                     {"path", &rel},
                     {"id", &id}}) ||
        hasNul(ep.Path) || hasNul(rel))
      return answer(w, 400, errorWithStatus("Invalid request"));
    if (ep.Path.empty()) return answer(w, 400, errorWithStatus("Base path is required"));
    // Checked before any handler gets these texts: in a line-based protocol such as FTP, a line
    // break inside a value would end one command and begin another.
    if (auto st = database::queries::checkConnectionTexts(
            {ep.Protocol, ep.Path, ep.User, ep.Pass, ep.Domain});
        !st)
      return answer(w, 422, errorWithStatus(st.error().message()));
    // A typed password wins. The endpoint must be complete by now, because it is compared with the
    // stored account.
    if (ep.Pass.empty() && !id.empty()) ep.Pass = storedPassword(r.ctx, id, ep);
    auto handler = env_.registry->Get(ep.Protocol);
    if (!handler) return answer(w, 200, errorWithStatus("Unknown protocol"));
    readDir(r, w, **handler, ep, rel);
  }

  void filesystem(http::Request& r, http::Response& w) const {
    std::string path;
    JsonBody body;
    if (!body.parse(r.body) || !body.text("path", path) || hasNul(path))
      return answer(w, 400, errorWithStatus("Invalid request"));
    if (path == kDrives) return answer(w, 200, driveList());
    if (path == kHome) {
      path = homeFolder();
      // With no home known this gives "/", since getDefaultBrowsePath asks homeFolder again and
      // gets the same empty answer.
      if (path.empty()) path = getDefaultBrowsePath();
    } else if (path == kDownloads || path.empty()) {
      path = getDefaultBrowsePath();
    }
    // "/data//in/../in/" becomes "/data/in", so the current, parent and child paths in the reply
    // are built from one spelling.
    std::string dir = base::cleanPath(path);
    auto names = subFolders(dir);
    if (!names)
      return answer(w, 200, errorWithStatus("Cannot read directory: " + names.error().message()));
    json dirs = json::array();
    for (const auto& name : *names)
      dirs.push_back(json{{"name", name}, {"path", joinFolder(dir, name)}});
    // The parent of "/" is "/" itself, which is how can_up turns false at the top.
    std::string parent = base::dirName(dir);
    answer(w, 200,
           json{{"can_up", parent != dir},
                {"current", dir},
                {"dirs", std::move(dirs)},
                {"parent", parent},
                {"status", "ok"}});
  }

  void mkdir(http::Request& r, http::Response& w) const {
    std::string path;
    JsonBody body;
    if (!body.parse(r.body) || !body.text("path", path) || hasNul(path))
      return answer(w, 400, errorWithStatus("Invalid request"));
    if (path.empty()) return answer(w, 400, errorWithStatus("Path is required"));
    // Missing parents are made too, and a folder that already exists counts as success.
    if (auto st = platform::mkdirAll(path, 0755); !st)
      return answer(w, 200, errorWithStatus("Cannot create folder: " + st.error().message()));
    answer(w, 200, {{"status", "ok"}});
  }

 private:
  void answer(http::Response& w, int status, const json& body) const {
    env_.jsonResp(w, status, body);
  }

  void readDir(http::Request& r, http::Response& w, protocol::Handler& handler,
               const protocol::Endpoint& ep, const std::string& rel) const {
    // The handler gets the base path inside the endpoint and the relative path apart from it; the
    // two are joined only for the reply.
    auto entries = handler.ReadDir(r.ctx, ep, rel);
    if (!entries)
      return answer(w, 200, errorWithStatus("Cannot read directory: " + entries.error().message()));
    answer(w, 200, listing(currentOf(ep.Path, rel), folderNames(*entries)));
  }

  // The stored password, only for the account it was stored for: a blank password never
  // brings a stored secret to a host, port, user or FTP TLS mode of the caller's choosing.
  std::string storedPassword(const base::Context& ctx, const std::string& id,
                             const protocol::Endpoint& ep) const {
    auto c = env_.queries.GetConnection(ctx, id);
    // An unknown id, a blank stored password, another account and a failed decryption all give "",
    // and the listing goes on with a blank password.
    if (!c || c->Password.empty()) return "";
    // Compared before decrypting, so a mismatch never brings the plain text into memory.
    if (!sameAccount(*c, ep)) return "";
    auto plain = crypto::Decrypt(c->Password, env_.credentialKey);
    return plain ? *plain : "";
  }

  static json driveList() {
    json dirs = json::array();
    for (const auto& d : getSystemDrives())
      dirs.push_back(json{{"name", d}, {"path", d}});
    // "My PC" is a label, not a path, so the reply carries is_root in place of parent and can_up.
    return json{
        {"current", "My PC"}, {"dirs", std::move(dirs)}, {"is_root", true}, {"status", "ok"}};
  }

  HandlerEnv env_;
};

}  // namespace

std::vector<std::string> realMountPoints(std::string_view mounts) {
  std::vector<std::string> out;
  std::istringstream lines{std::string(mounts)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string source, target, type;
    // A line with fewer than three fields is skipped.
    if (!(fields >> source >> target >> type)) continue;
    // Decoded only after the split: a blank in a mount path is still "\040" while the fields are
    // separated at blanks.
    if (realFileSystem(source, type)) out.push_back(decodeMountPath(target));
  }
  return out;
}

std::vector<std::string> getSystemDrives() {
  std::ifstream in("/proc/self/mounts");
  std::stringstream text;
  // If the table cannot be opened the text stays empty and "/" is the only drive.
  text << in.rdbuf();
  // The set sorts the paths and drops a path mounted twice. "/" is kept out because it is put in
  // front below.
  std::set<std::string> mounts;
  for (auto& m : realMountPoints(text.str()))
    if (m != "/" && isFolder(m)) mounts.insert(std::move(m));
  std::vector<std::string> drives = {"/"};
  drives.insert(drives.end(), mounts.begin(), mounts.end());
  return drives;
}

std::string homeFolder() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // getpwuid hands out storage that a later call may overwrite; returning a string copies the path
  // at once.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string getDefaultBrowsePath() {
  std::string home = homeFolder();
  if (home.empty()) return "/";
  std::string downloads = base::joinPath({home, "Downloads"});
  return isFolder(downloads) ? downloads : home;
}

void addBrowseRoutes(const HandlerEnv& env, http::Group& g) {
  // Every route's lambda holds a share of this object, so it lives as long as the routes do.
  auto h = std::make_shared<const BrowseHandlers>(env);
  auto bind = [h](void (BrowseHandlers::*fn)(http::Request&, http::Response&) const) {
    return [h, fn](http::Request& r, http::Response& w) { ((*h).*fn)(r, w); };
  };
  g.post("/api/browse", bind(&BrowseHandlers::connection));
  g.post("/api/browse/direct", bind(&BrowseHandlers::direct));
  g.post("/api/browse/filesystem", bind(&BrowseHandlers::filesystem));
  g.post("/api/browse/mkdir", bind(&BrowseHandlers::mkdir));
}

}  // namespace varnel::server
