/*
 * Wraps a libcurl easy handle and its own multi handle as a blocking transfer that the caller
 * pulls, with helpers for URLs and paths. A caller either collects the whole body through
 * perform() or calls start() and then takes pieces through read() or drain(). Both ways drive
 * pump(), which steps curl, notes the end and waits for sockets. The callbacks run inside those
 * curl calls and pass bytes and errors on through members such as body_, pos_ and paused_. Options
 * for one request go in after open() or reset(), since reset() returns to the base set.
 */
#include "internal/protocol/curl/curl_util.hpp"

#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace varnel::protocol::curl {

void globalInit() {
  static std::once_flag once;
  // curl_global_init() has to finish before handles are made; call_once also holds back other
  // threads until it has.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string percentEncode(std::string_view s, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that bytes above 127 shift to a valid index: 0xC3 becomes "%C3", and a space
  // "%20".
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

std::string percentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string. "%41" gives 4 * 16 + 1 = 65, the letter A, while
    // "%4" or "%zz" passes through unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string urlHost(const std::string& host) {
  // An IPv6 literal needs brackets in a URL to keep its colons apart from the port: "::1" becomes
  // "[::1]".
  return host.find(':') != std::string::npos && !host.starts_with("[") ? fmt::format("[{}]", host)
                                                                       : host;
}

base::Result<std::string> joinBelow(std::string_view base, std::string_view rel) {
  // A ".." that climbs above the base is refused rather than clamped.
  int depth = 0;
  std::size_t i = 0;
  // Walks the segments and tracks the depth: "sub/../../x" goes 1, 0, -1 and is refused, "a/../b"
  // stays at 0 or above. At i == size one empty segment ends the walk, which also covers an empty
  // rel.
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

std::unique_ptr<Transfer> Transfer::open(const base::Context& ctx, Limits limits) {
  globalInit();
  // The object lives on the heap and must keep its address, because applyBase() hands curl both
  // this and errbuf_.
  return std::unique_ptr<Transfer>(new Transfer(ctx, limits));
}

Transfer::~Transfer() {
  // The wake-up holds the bare multi handle, so it goes before that handle is cleaned up. The easy
  // handle is likewise detached before either cleanup.
  wake_.reset();
  abort();
  curl_easy_cleanup(easy_);
  curl_multi_cleanup(multi_);
}

void Transfer::reset() {
  // Detached first, so the handle is idle when its options are wiped. curl_easy_reset() keeps open
  // connections, so the next request can reuse them; control_ and controlSeen_ are left alone too,
  // since a reused connection makes no new onSocket() call.
  abort();
  curl_easy_reset(easy_);
  // curl does not copy header lists, so they are freed after the options that pointed to them are
  // gone.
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

base::Status Transfer::perform() {
  // Set before start(), so that from the first byte onWrite() applies the size limit instead of
  // pausing at the high-water mark.
  collect_ = true;
  VN_TRY(start());
  while (!done_)
    VN_TRY(pump());
  return finish();
}

// Replaces the general stall rule for this request; the next reset() brings that rule back through
// applyBase().
void Transfer::paceAsListing() {
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, limits_.listingSpeed);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.listingStall.count()));
}

base::Status Transfer::drain(const std::function<base::Status(std::string_view)>& sink) {
  std::vector<std::byte> buf(kDrainPiece);
  std::size_t total = 0;
  for (;;) {
    VN_ASSIGN(n, read(buf));
    if (n == 0) return {};
    total += n;
    // Checked before the sink sees the piece, so the sink receives at most maxAnswer bytes in
    // total.
    if (total > limits_.maxAnswer) {
      abort();
      return base::fail(std::string(base::kAnswerTooLarge));
    }
    VN_TRY(sink(std::string_view(reinterpret_cast<const char*>(buf.data()), n)));
  }
}

base::Status Transfer::start() {
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK)
    return base::fail("curl: cannot start transfer");
  running_ = true;
  // Returns at the first body byte or at the end, so status and headers can be looked at before
  // reading. A failure that comes before any body is reported here.
  while (!done_ && pos_ == body_.size())
    VN_TRY(pump());
  if (done_) return finish();
  return {};
}

base::Result<std::size_t> Transfer::read(std::span<std::byte> buf) {
  // Buffered bytes are handed out before the outcome is looked at, so an error shows up after the
  // data that preceded it. A result of 0 means the end, so buf must not be empty.
  while (pos_ == body_.size()) {
    body_.clear();
    pos_ = 0;
    if (done_) {
      VN_TRY(finish());
      return 0;
    }
    if (paused_) {
      // Cleared before resuming, because curl_easy_pause() may call onWrite() at once, which can
      // fill body_ or pause again. The loop then looks at both afresh.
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

void Transfer::abort() {
  // Makes repeated calls harmless: pump() detaches a finished transfer through here, and reset()
  // and the destructor call it again.
  if (!running_) return;
  curl_multi_remove_handle(multi_, easy_);
  running_ = false;
}

long Transfer::status() const {
  // Stays 0 when no response code was received.
  long code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::string Transfer::statusText() const {
  for (const auto& line : lines_) {
    if (!line.starts_with("HTTP/")) continue;
    auto sp = line.find(' ');
    // "HTTP/1.1 404 Not Found" gives "404 Not Found". Without a status line, as with FTP, the bare
    // number is returned below.
    if (sp != std::string::npos) return std::string(base::trimSpace(line.substr(sp + 1)));
  }
  return std::to_string(status());
}

std::optional<std::string> Transfer::header(std::string_view name) const {
  for (const auto& line : lines_) {
    auto colon = line.find(':');
    // Comparing lengths first skips most lines cheaply: "Content-Length: 5" has its colon at 14,
    // the length of that name. Case is ignored and the first match wins.
    if (colon == std::string::npos || colon != name.size()) continue;
    if (base::toLower(line.substr(0, colon)) != base::toLower(name)) continue;
    return std::string(base::trimSpace(std::string_view(line).substr(colon + 1)));
  }
  return std::nullopt;
}

base::Error Transfer::failure() const {
  // The order matters: curl reports a cancel, a failed source and an oversized body merely as a
  // callback that stopped the transfer, so the recorded cause is returned ahead of curl's own
  // text.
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
    // Adds the system's reason unless the text has it: "Failed to connect" with ECONNREFUSED
    // becomes "Failed to connect: connection refused".
    if (base::toLower(text).find(sys) == std::string::npos) text += fmt::format(": {}", sys);
  }
  return base::Error(text);
}

Transfer::Transfer(const base::Context& ctx, Limits limits)
    : ctx_(ctx), limits_(limits), easy_(curl_easy_init()), multi_(curl_multi_init()) {
  applyBase();
  // Interrupts curl_multi_poll(), so a cancel is noticed without waiting out the poll time. curl
  // permits this call from another thread.
  wake_ = ctx_.onDone([m = multi_] { curl_multi_wakeup(m); });
}

void Transfer::applyBase() {
  // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  // Gives up when the speed stays below 1 byte per second for the stall time; a slow transfer that
  // keeps moving goes on.
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.stall.count()));
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https,ftp,ftps");
  // A redirect may not lead from HTTP to FTP, though FTP is allowed as a starting point.
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0')
    curl_easy_setopt(easy_, CURLOPT_CAINFO, ca);
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
  // Progress is off by default, and onProgress() would then not be called.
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

void Transfer::applyWatch() {
  // Runs again after each reset, because curl_easy_reset() drops these callbacks as well.
  if (!watchControl_) return;
  curl_easy_setopt(easy_, CURLOPT_SOCKOPTFUNCTION, &Transfer::onSocket);
  curl_easy_setopt(easy_, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::onCloseSocket);
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, this);
}

int Transfer::onSocket(void* self, curl_socket_t fd, curlsocktype) {
  auto* t = static_cast<Transfer*>(self);
  // The first socket opened is taken as the control connection; later ones, such as FTP data
  // connections, are passed over. The flag is separate because control_ goes back to
  // CURL_SOCKET_BAD on close.
  if (!t->controlSeen_) {
    t->control_ = fd;
    t->controlSeen_ = true;
  }
  return CURL_SOCKOPT_OK;
}

int Transfer::onCloseSocket(void* self, curl_socket_t fd) {
  auto* t = static_cast<Transfer*>(self);
  // Forgotten before closing, since the system may give the same number to an unrelated
  // descriptor. With this callback set, curl leaves the closing to it.
  if (fd == t->control_) t->control_ = CURL_SOCKET_BAD;
  return ::close(fd);
}

base::Status Transfer::pump() {
  int running = 0;
  if (auto mc = curl_multi_perform(multi_, &running); mc != CURLM_OK)
    return base::failf("curl: {}", curl_multi_strerror(mc));
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy_) continue;
    // Copied before abort(), because removing the handle invalidates msg.
    result_ = msg->data.result;
    done_ = true;
    abort();
  }
  // With the end reached or bytes ready, the caller can go on, so there is no waiting.
  if (done_ || pos_ < body_.size()) return {};
  if (ctx_.done()) {
    abort();
    cancelled_ = true;
    done_ = true;
    return {};
  }
  // While paused, curl has nothing to do until read() resumes it, so polling would just lose time.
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
  // Counts wakes in a row, and a quiet poll sets it back to 0. At kMaxControlWakes the socket is
  // no longer watched, and the count then stands until reset().
  if (extra != 0) controlWakes_ = control.revents != 0 ? controlWakes_ + 1 : 0;
  return {};
}

bool Transfer::watchesSockets() {
  fd_set r, w, e;
  FD_ZERO(&r);
  FD_ZERO(&w);
  FD_ZERO(&e);
  int maxFd = -1;
  curl_multi_fdset(multi_, &r, &w, &e, &maxFd);
  return maxFd >= 0;
}

base::Status Transfer::finish() const {
  // cancelled_ is tested separately because a cancel seen in pump() leaves result_ at CURLE_OK.
  if (!cancelled_ && result_ == CURLE_OK) return {};
  return std::unexpected(failure());
}

int Transfer::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero answer ends the transfer with CURLE_ABORTED_BY_CALLBACK, which failure() turns into
  // the context's error.
  return static_cast<Transfer*>(self)->ctx_.done() ? 1 : 0;
}

std::size_t Transfer::onWrite(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t len = size * n;
  // A body kept whole is bounded, so a peer that never stops answering costs no more.
  if (t->collect_ && t->body_.size() + len > t->limits_.maxAnswer) {
    // Recorded because curl itself would report just a write error.
    t->tooLarge_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->collect_ && t->body_.size() - t->pos_ >= kHighWater) {
    // On a pause curl keeps this chunk and delivers it again after resuming, so no bytes are lost.
    // The test comes before the append, so the buffer can pass kHighWater by up to one chunk.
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

std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  // A new status line starts a new response (after a redirect or an auth challenge).
  if (line.starts_with("HTTP/")) t->lines_.clear();
  if (!line.empty()) t->lines_.push_back(std::move(line));
  // The full length is returned even for a dropped blank line; curl treats a different number as a
  // failure.
  return size * n;
}

std::size_t Transfer::onRead(char* buf, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (t->src_ == nullptr) return 0;
  auto got = t->src_->read(std::as_writable_bytes(std::span(buf, size * n)));
  if (!got) {
    // Kept for failure(), as curl knows only that the read callback aborted.
    t->srcErr_ = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

int Transfer::onSeek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(self);
  // curl rewinds an upload when it must send the body again, for example after an auth challenge.
  // A return to the very start is the one move supported, and it needs rewind_.
  if (offset != 0 || origin != SEEK_SET || !t->rewind_) return CURL_SEEKFUNC_CANTSEEK;
  return t->rewind_() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

base::Result<std::size_t> TransferReader::read(std::span<std::byte> buf) {
  if (!t_) return base::fail("read on closed stream", base::ErrorKind::Closed);
  return t_->read(buf);
}

base::Status TransferReader::close() {
  if (!t_) return {};
  // Taken out of the member, so the transfer ends on return whatever the result, a second close()
  // succeeds and a later read() reports a closed stream. Stopping before the end is not an error.
  auto t = std::move(t_);
  if (!t->finished()) return {};
  if (t->result() != CURLE_OK) return std::unexpected(t->failure());
  return {};
}

base::Status discard(base::Reader& r, std::int64_t n) {
  std::vector<std::byte> buf(256 * 1024);
  while (n > 0) {
    // Caps the last piece so that no byte past the offset is consumed: 300 KiB takes at most 256
    // KiB, then the remaining 44. A body that ends exactly at n still succeeds.
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(n, buf.size()));
    auto got = r.read(std::span(buf.data(), want));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return base::fail("body ended before the offset");
    n -= static_cast<std::int64_t>(*got);
  }
  return {};
}

}  // namespace varnel::protocol::curl
