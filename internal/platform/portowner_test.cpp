/*
 * Runs the port lookup against real sockets and real processes. The listeners sit on loopback
 * ports picked by the kernel, and forked children play the other holders. A pipe makes the parent
 * wait until its child is ready, and each child is killed and reaped at the end.
 */
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/platform/portowner.hpp"

namespace varnel::platform {
namespace {

// A listening socket on a free loopback port; returns the fd and sets port.
int listenOnFreePort(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero here, which makes bind() choose a free one; getsockname() then reads back
  // which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 1);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

TEST(PortOwner, NamesTheListeningProgram) {
  int port = 0;
  int fd = listenOnFreePort(port);
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  // No other process holds this socket, so the lookup falls back to the test process itself.
  EXPECT_EQ(identifyPortOwner(port), name + " (PID " + std::to_string(getpid()) + ")");
  close(fd);
  // With the last descriptor closed the port has no listening entry left, hence the empty answer.
  EXPECT_EQ(identifyPortOwner(port), "");
}

// A server started with its starter's listening socket inherited must name the starter,
// whatever the order of the two in /proc.
TEST(PortOwner, ASharedSocketNamesTheOtherHolder) {
  int port = 0;
  int fd = listenOnFreePort(port);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // Forking after listen() gives both processes a descriptor for the same socket inode.
  pid_t child = fork();
  if (child == 0) {
    // Renamed before the byte is written, so the parent cannot look up the child under its old
    // name.
    prctl(PR_SET_NAME, "holder");
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(identifyPortOwner(port), "holder (PID " + std::to_string(child) + ")");
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(fd);
}

TEST(PortOwner, RecognisesAnotherInstance) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_NAME, "varnel");
    int port = 0;
    // Opened after the fork, so the child alone holds it. The descriptor stays open, though its
    // number is dropped, until the child dies.
    listenOnFreePort(port);
    (void)!write(ready[1], &port, sizeof port);
    pause();
    _exit(0);
  }
  int port = 0;
  ASSERT_EQ(read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  EXPECT_EQ(identifyPortOwner(port),
            "another Varnel Handler instance (PID " + std::to_string(child) + ")");
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace varnel::platform
