#include "internal/base/helper_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace varnel::base {
namespace {

// Echoes each byte back until its socket closes; a byte 'w' makes it wait for ever first.
int echoHelper(int fd) {
  char c = 0;
  while (::read(fd, &c, 1) == 1) {
    if (c == 'w') ::pause();
    if (::write(fd, &c, 1) != 1) return 1;
  }
  return 7;
}
const bool kEchoRegistered = registerHelper("echo-test", echoHelper);

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// The child is this test executable again, speaking over its socket; killing it ends a wait
// on it at once, and the parent reaps it whichever way it ends.
TEST(HelperProcess, RunsThisExecutableAndEndsWhenKilledOrLetGo) {
  ASSERT_TRUE(kEchoRegistered);
  auto echo = HelperProcess::spawn("echo-test");
  ASSERT_TRUE(echo) << echo.error().message();
  char c = 'x';
  ASSERT_EQ(::write((*echo)->fd(), &c, 1), 1);
  ASSERT_EQ(::read((*echo)->fd(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
  pid_t letGo = (*echo)->pid();
  echo->reset();  // its socket closes: the helper ends on its own and is reaped
  EXPECT_FALSE(alive(letGo));

  auto stuck = HelperProcess::spawn("echo-test");
  ASSERT_TRUE(stuck);
  c = 'w';
  ASSERT_EQ(::write((*stuck)->fd(), &c, 1), 1);
  auto began = std::chrono::steady_clock::now();
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*stuck)->kill();
  });
  EXPECT_LE(::read((*stuck)->fd(), &c, 1), 0) << "the wait on a killed helper ends";
  killer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  pid_t killed = (*stuck)->pid();
  stuck->reset();
  EXPECT_FALSE(alive(killed));

  // A name the executable does not know: the child ends at once, which the parent reads.
  auto unknown = HelperProcess::spawn("no-such-helper");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(::read((*unknown)->fd(), &c, 1), 0);
}

}  // namespace
}  // namespace varnel::base
