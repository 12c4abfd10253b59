/*
 * Builds the set of protocol handlers, keyed by the name each handler reports, and hands out
 * shared pointers to them. Callers asking for the same protocol therefore get the same instance,
 * which CloseAll also closes.
 */
#include "internal/protocol/registry.hpp"

#include "internal/protocol/webdav.hpp"

namespace varnel::protocol {

std::shared_ptr<Registry> Registry::NewRegistry(const std::string& tempDir) {
  auto r = std::make_shared<Registry>();
  for (auto& h :
       {NewLocal(), NewSFTP(), NewSMB(), NewS3(), NewWebDAV({.tempDir = tempDir}), NewFTP()})
    r->Register(h);
  return r;
}

void Registry::Register(std::shared_ptr<Handler> handler) {
  // Read before the move below empties the pointer. Registering a name again replaces the earlier
  // handler without closing it.
  auto name = handler->Name();
  handlers_[name] = std::move(handler);
}

base::Result<std::shared_ptr<Handler>> Registry::Get(std::string_view protocol) const {
  auto it = handlers_.find(protocol);
  if (it == handlers_.end()) return base::failf("unknown protocol: {}", protocol);
  return it->second;
}

void Registry::CloseAll() {
  for (auto& [name, h] : handlers_)
    (void)h->Close();
}

}  // namespace varnel::protocol
