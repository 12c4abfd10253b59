#pragma once

// The libcurl plumbing shared by the S3, FTP and WebDAV handlers and the update checker: one
// easy handle driven through its own multi handle, so a request can run to its end or hand its
// body out as a pull stream; cancellation from the Context; error texts that keep curl's and
// the system's words.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/io.hpp"
#include "internal/base/slashpath.hpp"
#include "internal/base/strings.hpp"

namespace varnel::protocol::curl {

// Limits of one transfer: time to establish the connection, how long it may stall (move less
// than one byte per second) before it fails, the size of a body kept whole by perform or read
// by drain (curl bounds the header and reply lines itself), and the pace a listing answer must
// keep: one that delivers less than listingSpeed bytes a second for listingStall fails with
// "Operation too slow", so a peer that drips its listing cannot hold a job. File bodies keep
// only the stall limit, as a bandwidth cap may slow them down at will.
struct Limits {
  std::chrono::milliseconds connect{30000};
  std::chrono::seconds stall{30};
  std::size_t maxAnswer = base::kMaxAnswerSize;
  long listingSpeed = 1024;
  std::chrono::seconds listingStall{30};
};

void globalInit();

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
std::string percentEncode(std::string_view s, bool keepSlash);
std::string percentDecode(std::string_view s);

// A host for an address: IPv6 literals go in brackets.
std::string urlHost(const std::string& host);

// Resolves a relative path below a base folder ("/" separated). The result never leaves
// the base: a path that would climb above it is refused.
base::Result<std::string> joinBelow(std::string_view base, std::string_view rel);

// One easy handle and the multi handle that drives it. Requests made one after another on
// the same Transfer reuse its connection (and, for FTP, its login).
class Transfer {
 public:
  static std::unique_ptr<Transfer> open(const base::Context& ctx, Limits limits);

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  CURL* easy() const { return easy_; }

  // Back to the base options for the next request; the live connection stays.
  void reset();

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

  // Holds the request to the pace of a listing answer (see Limits), until the next reset.
  void paceAsListing();

  // Runs the request to its end and keeps its whole body (listings, error answers).
  base::Status perform();
  const std::string& body() const { return body_; }

  // Hands the rest of a started request's body to sink as it arrives, none of it kept: an
  // answer parsed on the way costs no copy of itself. Past the answer cap it fails with
  // "answer too large".
  base::Status drain(const std::function<base::Status(std::string_view)>& sink);

  // Starts the request and returns once the first body bytes are there or it ended
  // (an error when it ended in failure).
  base::Status start();

  // Pull-reads the body of a started request; 0 at its end.
  base::Result<std::size_t> read(std::span<std::byte> buf);

  bool finished() const { return done_; }

  // For FTP: also wake on the control connection. While a data connection opens, curl
  // watches only that socket (or none at all) though its next step waits on a control reply,
  // so each file would stall until the poll's time-out.
  void watchControl() {
    watchControl_ = true;
    applyWatch();
  }

  // Ends a transfer still under way (its connection is closed, not reused).
  void abort();

  long status() const;

  // Header lines of the last response (HTTP) or every server reply line (FTP), without
  // their line ends.
  const std::vector<std::string>& lines() const { return lines_; }

  // "404 Not Found" from the last HTTP status line, or the bare code.
  std::string statusText() const;

  // The value of a header of the last HTTP response, if present.
  std::optional<std::string> header(std::string_view name) const;

  // The error of the finished request: the context's when it ended the transfer, the
  // source's when reading the upload failed, else curl's text with the system's cause.
  base::Error failure() const;

  CURLcode result() const { return result_; }

 private:
  Transfer(const base::Context& ctx, Limits limits);

  void applyBase();
  // The first socket this handle opens is the control connection; it is known until closed.
  void applyWatch();
  static int onSocket(void* self, curl_socket_t fd, curlsocktype);
  static int onCloseSocket(void* self, curl_socket_t fd);

  // One round of the multi loop: progress, then a wait for the sockets (or a wake-up
  // from the context) when nothing happened.
  base::Status pump();
  // Whether curl waits on any socket of this request (a socket beyond select's range is
  // not reported, so then a short wait is taken instead).
  bool watchesSockets();
  base::Status finish() const;

  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t onRead(char* buf, std::size_t size, std::size_t n, void* self);
  static int onSeek(void* self, curl_off_t offset, int origin);

  static constexpr std::size_t kHighWater = 1 << 20;
  static constexpr std::size_t kDrainPiece = 64 << 10;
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
  base::Result<std::size_t> read(std::span<std::byte> buf) override;
  base::Status close() override;

 private:
  std::unique_ptr<Transfer> t_;
};

// Reads and drops the first n bytes of a body whose server ignored a range request.
base::Status discard(base::Reader& r, std::int64_t n);

}  // namespace varnel::protocol::curl
