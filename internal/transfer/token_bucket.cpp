/*
 * Blocks callers until enough tokens have accrued. No timer thread runs: the refill is worked out
 * from the elapsed time whenever a wait or a limit change looks at the bucket. One mutex guards
 * the limits, the tokens and the generation counter; a limit change bumps that counter and wakes
 * the sleepers, which go round their loop again with the new numbers.
 */
#include "internal/transfer/token_bucket.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace varnel::transfer {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}

TokenBucket::TokenBucket(SteadyFn now)
    : now_(now ? std::move(now) : SteadyFn([] { return base::Clock::now(); })), rate_(kInf) {
  last_ = now_();
}

void TokenBucket::advance(base::Clock::time_point now, double cap) {
  if (now > last_ && std::isfinite(rate_) && rate_ > 0) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(cap, tokens_ + elapsed * rate_);
  }
  // Moves on even when nothing accrued, so time spent at rate 0 is not paid out once the rate
  // turns positive.
  last_ = std::max(last_, now);
}

void TokenBucket::changeLimits(double rate, std::int64_t burst) {
  {
    std::lock_guard lock(mu_);
    bool wasUnlimited = std::isinf(rate_);
    // Settles the time so far at the old rate and burst before they are replaced.
    advance(now_(), static_cast<double>(std::max<std::int64_t>(burst_, 0)));
    rate_ = rate;
    burst_ = burst;
    // Leaving "unlimited" starts with a full bucket; a smaller burst trims what is held.
    if (wasUnlimited) tokens_ = static_cast<double>(std::max<std::int64_t>(burst, 0));
    tokens_ = std::min(tokens_, static_cast<double>(std::max<std::int64_t>(burst, 0)));
    ++generation_;
  }
  cv_.notify_all();
}

void TokenBucket::setLimits(double rate, std::int64_t burst) {
  changeLimits(rate, burst);
}

double TokenBucket::rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

std::int64_t TokenBucket::burst() const {
  std::lock_guard lock(mu_);
  return burst_;
}

bool TokenBucket::unlimited() const {
  return std::isinf(rate());
}

int TokenBucket::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

base::Status TokenBucket::wait(const base::Context& ctx, std::int64_t n) {
  std::unique_lock lock(mu_);
  while (n > 0) {
    VN_TRY(ctx.err());
    if (std::isinf(rate_)) return {};
    double piece = static_cast<double>(burst_ > 0 ? std::min(n, burst_) : n);
    // With burst 0 the piece is all of n, and a cap of 0 would keep the bucket from ever filling
    // to it.
    advance(now_(), std::max(static_cast<double>(burst_), piece));
    if (tokens_ >= piece) {
      tokens_ -= piece;
      n -= static_cast<std::int64_t>(piece);
      continue;
    }
    auto changed = [this, gen = generation_] { return generation_ != gen; };
    ++waiting_;
    if (rate_ <= 0) {
      cv_.wait(lock, ctx.stopToken(), changed);
    } else {
      // A piece of 10 with 4 tokens held at rate 2 sleeps 3 s; the loop then checks again, as
      // another waiter may have taken the tokens.
      auto need = std::chrono::duration<double>((piece - tokens_) / rate_);
      cv_.wait_for(lock, ctx.stopToken(), std::chrono::ceil<std::chrono::nanoseconds>(need),
                   changed);
    }
    --waiting_;
  }
  return {};
}

}  // namespace varnel::transfer
