/*
 * Turns errno numbers into error values and puts step phrases in front of messages, carrying kind
 * and errno along so that callers can still test them after several wraps.
 */
#include "internal/base/error.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace varnel::base {

Error Error::wrap(std::string_view step) const {
  std::string text;
  // The 2 is the length of ": ".
  text.reserve(step.size() + 2 + message_.size());
  text.append(step).append(": ").append(message_);
  return Error(std::move(text), kind_, errno_);
}

namespace {

ErrorKind kindOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::NotExist;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::Exist;
    case EACCES:
    case EPERM:
      return ErrorKind::Permission;
    case EADDRINUSE:
      return ErrorKind::AddrInUse;
    case ETIMEDOUT:
      return ErrorKind::DeadlineExceeded;
    default:
      // Other numbers get no kind, but errnoError still stores the number itself, so sysErrno()
      // can tell them apart.
      return ErrorKind::None;
  }
}

}  // namespace

Error errnoError(int err) {
  // Lower-case first letter, as system error texts read inside wrapped messages.
  std::string text = std::strerror(err);
  // tolower is undefined for negative values, hence the cast to unsigned char first.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::move(text), kindOfErrno(err), err);
}

Error errnoError(int err, std::string_view prefix) {
  return errnoError(err).wrap(prefix);
}

}  // namespace varnel::base
