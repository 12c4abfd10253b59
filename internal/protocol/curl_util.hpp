#pragma once

// The libcurl plumbing shared by the S3, FTP and WebDAV handlers: one easy handle driven
// through its own multi handle, so a request can run to its end or hand its body out as a
// pull stream; cancellation from the Context; error texts that keep curl's and the system's
// words. Header-only because the package's source list is kept elsewhere.

#include <curl/curl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/io.hpp"
#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"

namespace varnel::protocol::curl {

// Limits of one transfer: time to establish the connection, how long it may stall (move less
// than one byte per second) before it fails, and the size of a body kept whole by perform
// (curl bounds the header and reply lines itself).
struct Limits {
  std::chrono::milliseconds connect{30000};
  std::chrono::seconds stall{30};
  std::size_t maxAnswer = base::kMaxAnswerSize;
};

inline void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An owned curl_slist.
class Slist {
 public:
  Slist() = default;
  Slist(std::initializer_list<std::string_view> items) {
    for (auto item : items)
      append(item);
  }
  Slist(Slist&& o) noexcept : list_(std::exchange(o.list_, nullptr)) {}
  Slist& operator=(Slist&& o) noexcept {
    std::swap(list_, o.list_);
    return *this;
  }
  Slist(const Slist&) = delete;
  Slist& operator=(const Slist&) = delete;
  ~Slist() { curl_slist_free_all(list_); }
  void append(std::string_view item) {
    list_ = curl_slist_append(list_, std::string(item).c_str());
  }
  curl_slist* get() const { return list_; }
  bool empty() const { return list_ == nullptr; }

 private:
  curl_slist* list_ = nullptr;
};

// RFC 3986 percent-encoding: unreserved characters stay, every other byte becomes %XX;
// with keepSlash the "/" separators stay too.
inline std::string percentEncode(std::string_view s, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/');
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

inline std::string percentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A host for an address: IPv6 literals go in brackets.
inline std::string urlHost(const std::string& host) {
  return host.find(':') != std::string::npos && !host.starts_with("[") ? fmt::format("[{}]", host)
                                                                       : host;
}

// Resolves a relative path below a base folder ("/" separated). The result never leaves
// the base: a path that would climb above it is refused.
inline base::Result<std::string> joinBelow(std::string_view base, std::string_view rel) {
  // A ".." that climbs above the base is refused rather than clamped.
  int depth = 0;
  std::size_t i = 0;
  while (i <= rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    auto seg = rel.substr(i, j - i);
    if (seg == "..") {
      if (--depth < 0) return base::fail("path escapes base directory", base::ErrorKind::Invalid);
    } else if (!seg.empty() && seg != ".") {
      ++depth;
    }
    i = j + 1;
  }
  std::string b(base.empty() ? "/" : base);
  return base::cleanPath(b + "/" + std::string(rel));
}

// One easy handle and the multi handle that drives it. Requests made one after another on
// the same Transfer reuse its connection (and, for FTP, its login).
class Transfer {
 public:
  static std::unique_ptr<Transfer> open(const base::Context& ctx, Limits limits) {
    globalInit();
    return std::unique_ptr<Transfer>(new Transfer(ctx, limits));
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    wake_.reset();
    abort();
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
  }

  CURL* easy() const { return easy_; }

  // Back to the base options for the next request; the live connection stays.
  void reset() {
    abort();
    curl_easy_reset(easy_);
    slists_.clear();
    body_.clear();
    pos_ = 0;
    lines_.clear();
    src_ = nullptr;
    rewind_ = nullptr;
    srcErr_.reset();
    tooLarge_ = false;
    done_ = false;
    controlWakes_ = 0;
    paused_ = false;
    collect_ = false;
    cancelled_ = false;
    result_ = CURLE_OK;
    errbuf_[0] = '\0';
    applyBase();
  }

  void url(const std::string& u) { curl_easy_setopt(easy_, CURLOPT_URL, u.c_str()); }
  // Keeps the list alive until the next reset.
  void setList(CURLoption option, Slist list) {
    curl_easy_setopt(easy_, option, list.get());
    slists_.push_back(std::move(list));
  }
  // The upload body; rewind (optional) moves the source back to its start, for the
  // retries an authentication exchange needs.
  void source(base::Reader* src, std::function<bool()> rewind = {}) {
    src_ = src;
    rewind_ = std::move(rewind);
  }

  // Runs the request to its end and keeps its whole body (listings, error answers).
  base::Status perform() {
    collect_ = true;
    VN_TRY(start());
    while (!done_)
      VN_TRY(pump());
    return finish();
  }
  const std::string& body() const { return body_; }

  // Starts the request and returns once the first body bytes are there or it ended
  // (an error when it ended in failure).
  base::Status start() {
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK)
      return base::fail("curl: cannot start transfer");
    running_ = true;
    while (!done_ && pos_ == body_.size())
      VN_TRY(pump());
    if (done_) return finish();
    return {};
  }

  // Pull-reads the body of a started request; 0 at its end.
  base::Result<std::size_t> read(std::span<std::byte> buf) {
    while (pos_ == body_.size()) {
      body_.clear();
      pos_ = 0;
      if (done_) {
        VN_TRY(finish());
        return 0;
      }
      if (paused_) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
        continue;
      }
      VN_TRY(pump());
    }
    std::size_t n = std::min(buf.size(), body_.size() - pos_);
    std::memcpy(buf.data(), body_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  bool finished() const { return done_; }

  // For FTP: also wake on the control connection. While a data connection opens, curl
  // watches only that socket (or none at all) though its next step waits on a control reply,
  // so each file would stall until the poll's time-out.
  void watchControl() {
    watchControl_ = true;
    applyWatch();
  }

  // Ends a transfer still under way (its connection is closed, not reused).
  void abort() {
    if (!running_) return;
    curl_multi_remove_handle(multi_, easy_);
    running_ = false;
  }

  long status() const {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // Header lines of the last response (HTTP) or every server reply line (FTP), without
  // their line ends.
  const std::vector<std::string>& lines() const { return lines_; }

  // "404 Not Found" from the last HTTP status line, or the bare code.
  std::string statusText() const {
    for (const auto& line : lines_) {
      if (!line.starts_with("HTTP/")) continue;
      auto sp = line.find(' ');
      if (sp != std::string::npos) return std::string(base::trimSpace(line.substr(sp + 1)));
    }
    return std::to_string(status());
  }

  // The value of a header of the last HTTP response, if present.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& line : lines_) {
      auto colon = line.find(':');
      if (colon == std::string::npos || colon != name.size()) continue;
      if (base::toLower(line.substr(0, colon)) != base::toLower(name)) continue;
      return std::string(base::trimSpace(std::string_view(line).substr(colon + 1)));
    }
    return std::nullopt;
  }

  // The error of the finished request: the context's when it ended the transfer, the
  // source's when reading the upload failed, else curl's text with the system's cause.
  base::Error failure() const {
    if (cancelled_ || (result_ == CURLE_ABORTED_BY_CALLBACK && ctx_.done())) {
      auto st = ctx_.err();
      if (!st) return st.error();
    }
    if (srcErr_) return *srcErr_;
    if (tooLarge_) return base::Error(std::string(base::kAnswerTooLarge));
    std::string text = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(result_);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    long osErr = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErr);
    if (osErr != 0) {
      std::string sys = base::toLower(std::strerror(static_cast<int>(osErr)));
      if (base::toLower(text).find(sys) == std::string::npos) text += fmt::format(": {}", sys);
    }
    return base::Error(text);
  }

  CURLcode result() const { return result_; }

 private:
  Transfer(const base::Context& ctx, Limits limits)
      : ctx_(ctx), limits_(limits), easy_(curl_easy_init()), multi_(curl_multi_init()) {
    applyBase();
    wake_ = ctx_.onDone([m = multi_] { curl_multi_wakeup(m); });
  }

  void applyBase() {
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.stall.count()));
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https,ftp,ftps");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0')
      curl_easy_setopt(easy_, CURLOPT_CAINFO, ca);
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
    curl_easy_setopt(easy_, CURLOPT_SEEKDATA, this);
    applyWatch();
  }

  // The first socket this handle opens is the control connection; it is known until closed.
  void applyWatch() {
    if (!watchControl_) return;
    curl_easy_setopt(easy_, CURLOPT_SOCKOPTFUNCTION, &Transfer::onSocket);
    curl_easy_setopt(easy_, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::onCloseSocket);
    curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, this);
  }

  static int onSocket(void* self, curl_socket_t fd, curlsocktype) {
    auto* t = static_cast<Transfer*>(self);
    if (!t->controlSeen_) {
      t->control_ = fd;
      t->controlSeen_ = true;
    }
    return CURL_SOCKOPT_OK;
  }

  static int onCloseSocket(void* self, curl_socket_t fd) {
    auto* t = static_cast<Transfer*>(self);
    if (fd == t->control_) t->control_ = CURL_SOCKET_BAD;
    return ::close(fd);
  }

  // One round of the multi loop: progress, then a wait for the sockets (or a wake-up
  // from the context) when nothing happened.
  base::Status pump() {
    int running = 0;
    if (auto mc = curl_multi_perform(multi_, &running); mc != CURLM_OK)
      return base::failf("curl: {}", curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy_) continue;
      result_ = msg->data.result;
      done_ = true;
      abort();
    }
    if (done_ || pos_ < body_.size()) return {};
    if (ctx_.done()) {
      abort();
      cancelled_ = true;
      done_ = true;
      return {};
    }
    if (paused_ && !collect_) return {};
    if (!watchControl_) {
      curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
      return {};
    }
    curl_waitfd control{};
    control.fd = control_;
    control.events = CURL_WAIT_POLLIN;
    // A control connection that stays readable while curl does not read it (an early reply
    // during a transfer, a closed connection) would spin this loop: give it up then.
    unsigned extra = control_ != CURL_SOCKET_BAD && controlWakes_ < kMaxControlWakes ? 1 : 0;
    // No socket to watch means curl has a step to take on the next call.
    int wait = watchesSockets() ? kPollMs : kIdleMs;
    curl_multi_poll(multi_, extra != 0 ? &control : nullptr, extra, wait, nullptr);
    if (extra != 0) controlWakes_ = control.revents != 0 ? controlWakes_ + 1 : 0;
    return {};
  }

  // Whether curl waits on any socket of this request (a socket beyond select's range is
  // not reported, so then a short wait is taken instead).
  bool watchesSockets() {
    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    int maxFd = -1;
    curl_multi_fdset(multi_, &r, &w, &e, &maxFd);
    return maxFd >= 0;
  }

  base::Status finish() const {
    if (!cancelled_ && result_ == CURLE_OK) return {};
    return std::unexpected(failure());
  }

  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->ctx_.done() ? 1 : 0;
  }

  static std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t len = size * n;
    // A body kept whole is bounded, so a peer that never stops answering costs no more.
    if (t->collect_ && t->body_.size() + len > t->limits_.maxAnswer) {
      t->tooLarge_ = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (!t->collect_ && t->body_.size() - t->pos_ >= kHighWater) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->pos_ > 0 && t->pos_ == t->body_.size()) {
      t->body_.clear();
      t->pos_ = 0;
    }
    t->body_.append(data, len);
    return len;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
    // A new status line starts a new response (after a redirect or an auth challenge).
    if (line.starts_with("HTTP/")) t->lines_.clear();
    if (!line.empty()) t->lines_.push_back(std::move(line));
    return size * n;
  }

  static std::size_t onRead(char* buf, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (t->src_ == nullptr) return 0;
    auto got = t->src_->read(std::as_writable_bytes(std::span(buf, size * n)));
    if (!got) {
      t->srcErr_ = got.error();
      return CURL_READFUNC_ABORT;
    }
    return *got;
  }

  static int onSeek(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(self);
    if (offset != 0 || origin != SEEK_SET || !t->rewind_) return CURL_SEEKFUNC_CANTSEEK;
    return t->rewind_() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  }

  static constexpr std::size_t kHighWater = 1 << 20;
  static constexpr int kPollMs = 250;
  static constexpr int kIdleMs = 2;
  static constexpr int kMaxControlWakes = 1000;

  base::Context ctx_;
  Limits limits_;
  CURL* easy_;
  CURLM* multi_;
  base::DoneRegistration wake_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::vector<Slist> slists_;
  std::string body_;
  std::size_t pos_ = 0;
  std::vector<std::string> lines_;
  base::Reader* src_ = nullptr;
  std::function<bool()> rewind_;
  std::optional<base::Error> srcErr_;
  bool tooLarge_ = false;
  bool running_ = false;
  bool done_ = false;
  bool paused_ = false;
  bool collect_ = false;
  bool cancelled_ = false;
  bool watchControl_ = false;
  bool controlSeen_ = false;
  curl_socket_t control_ = CURL_SOCKET_BAD;
  int controlWakes_ = 0;
  CURLcode result_ = CURLE_OK;
};

// A read stream over a started Transfer. Closing an unfinished transfer ends it; closing a
// finished one reports how it ended.
class TransferReader : public base::ReadCloser {
 public:
  explicit TransferReader(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  base::Result<std::size_t> read(std::span<std::byte> buf) override {
    if (!t_) return base::fail("read on closed stream", base::ErrorKind::Closed);
    return t_->read(buf);
  }
  base::Status close() override {
    if (!t_) return {};
    auto t = std::move(t_);
    if (!t->finished()) return {};
    if (t->result() != CURLE_OK) return std::unexpected(t->failure());
    return {};
  }

 private:
  std::unique_ptr<Transfer> t_;
};

// Reads and drops the first n bytes of a body whose server ignored a range request.
inline base::Status discard(base::Reader& r, std::int64_t n) {
  std::vector<std::byte> buf(256 * 1024);
  while (n > 0) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(n, buf.size()));
    auto got = r.read(std::span(buf.data(), want));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return base::fail("body ended before the offset");
    n -= static_cast<std::int64_t>(*got);
  }
  return {};
}

}  // namespace varnel::protocol::curl
