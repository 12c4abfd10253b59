/*
 * Turns a host and a port into TCP socket addresses. A numeric address is converted at once in the
 * calling thread; what fails there goes to the C library's asynchronous lookup, which the caller
 * waits on in slices while it watches its context and deadline. The resolver uses the request's
 * memory until the lookup is finished or cancelled, so a caller that gives up passes the request
 * on for later release instead of just deleting it.
 */
#include "internal/base/resolve.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <thread>

#include <fmt/format.h>

namespace varnel::base {
namespace {

std::string ipText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* src =
      sa->sa_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  ::inet_ntop(sa->sa_family, src, buf, sizeof buf);
  return buf;
}

std::vector<Address> collect(const addrinfo* list, int port) {
  std::vector<Address> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Address a;
    // Copied out, because the list and the addresses in it are freed once the caller has its
    // vector.
    std::copy_n(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen,
                reinterpret_cast<char*>(&a.storage));
    a.length = ai->ai_addrlen;
    a.ip = ipText(ai->ai_addr);
    a.text = joinHostPort(a.ip, port);
    out.push_back(std::move(a));
  }
  return out;
}

addrinfo tcpHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  return hints;
}

// One asynchronous lookup; owns what the resolver's thread reads and writes.
struct Lookup {
  // cb points at name, service and hints, so a Lookup must stay at one address, on the heap, until
  // the resolver is done with it.
  std::string name;
  std::string service;
  addrinfo hints = tcpHints(AI_ADDRCONFIG | AI_NUMERICSERV);
  gaicb cb{};
};

void release(Lookup* lookup) {
  if (lookup->cb.ar_result != nullptr) ::freeaddrinfo(lookup->cb.ar_result);
  delete lookup;
}

// A lookup we stop waiting for: freed now when it could be cancelled, else once it finishes.
void abandon(Lookup* lookup) {
  // Any other answer means the request was cancelled or had already finished, so the resolver no
  // longer touches it.
  if (::gai_cancel(&lookup->cb) != EAI_NOTCANCELED) {
    release(lookup);
    return;
  }
  // The wait moves to a thread of its own so that the caller returns at once; from here that
  // thread owns the lookup.
  std::thread([lookup] {
    const gaicb* list[1] = {&lookup->cb};
    // gai_suspend can also return early, for a signal, so the state is asked again each time.
    while (::gai_error(&lookup->cb) == EAI_INPROGRESS)
      ::gai_suspend(list, 1, nullptr);
    release(lookup);
  }).detach();
}

Result<std::vector<Address>> lookupName(const Context& ctx, const std::string& host, int port,
                                        Clock::time_point deadline) {
  auto* lookup = new Lookup{host, std::to_string(port)};
  // Taken only after the strings are in their final place: a short string may keep its text inside
  // the object itself.
  lookup->cb.ar_name = lookup->name.c_str();
  lookup->cb.ar_service = lookup->service.c_str();
  lookup->cb.ar_request = &lookup->hints;
  gaicb* start[1] = {&lookup->cb};
  sigevent none{};
  none.sigev_notify = SIGEV_NONE;
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, start, 1, &none); rc != 0) {
    release(lookup);
    return failf("{}", ::gai_strerror(rc));
  }
  const gaicb* wait[1] = {&lookup->cb};
  while (::gai_error(&lookup->cb) == EAI_INPROGRESS) {
    auto now = Clock::now();
    if (ctx.done() || now >= deadline) {
      abandon(lookup);
      // An ended context is reported before the deadline when both have come.
      if (auto err = ctx.err(); !err) return std::unexpected(err.error());
      return fail("i/o timeout", ErrorKind::DeadlineExceeded);
    }
    // Short slices so a cancellation is seen soon.
    auto slice = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50));
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
    // A full slice of 50 ms is 50000000 ns, which gives 0 seconds and 50000000 ns.
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ::gai_suspend(wait, 1, &ts);
  }
  int rc = ::gai_error(&lookup->cb);
  if (rc != 0) {
    release(lookup);
    return failf("{}", ::gai_strerror(rc));
  }
  auto out = collect(lookup->cb.ar_result, port);
  release(lookup);
  return out;
}

}  // namespace

std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::vector<Address>> resolve(const Context& ctx, const std::string& host, int port,
                                     Clock::time_point deadline) {
  // Hides the base fail() within this function, so that both errors below carry the host's name.
  auto fail = [&](const Error& e) { return std::unexpected(e.wrapf("lookup {}", host)); };
  // An address literal needs no resolver and cannot block.
  addrinfo hints = tcpHints(AI_NUMERICHOST | AI_NUMERICSERV);
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0) {
    auto out = collect(list, port);
    ::freeaddrinfo(list);
    return out;
  }
  auto found = lookupName(ctx, host, port, deadline);
  if (!found) return fail(found.error());
  // collect skips other address families, so a lookup that succeeds can still leave nothing.
  if (found->empty()) return fail(Error("no such host"));
  return found;
}

}  // namespace varnel::base
