// The confined helper on POSIX systems: a socket pair as the channel, files handed over as
// descriptors attached to a message, the confinement itself per kernel (confinement.hpp).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "pellor_tessel/platform/helper_process.hpp"
#include "pellor_tessel/platform/os_error.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/platform/posix/confinement.hpp"

namespace pellor_tessel::platform {

// The parent's record of one helper: the process to reap and the parent's end of the socket pair.
// start allocates it and finish frees it, so a helper that is never finished keeps both its
// process entry and its channel.
struct HelperProcess::State {
  pid_t pid = -1;
  int channel = -1;
};

std::string HelperEnd::describe() const {
  switch (kind) {
    case Kind::Exited:
      return "exited with status " + std::to_string(code);
    case Kind::Confinement:
      return "stopped by its confinement (signal " + std::to_string(code) + ")";
    case Kind::CpuLimit:
      return "stopped at its CPU time limit (signal " + std::to_string(code) + ")";
    case Kind::Killed:
      return "killed (signal " + std::to_string(code) + ")";
    case Kind::Crashed:
      return "crashed (signal " + std::to_string(code) + ")";
    case Kind::Unknown:
      break;
  }
  return "ended in an unknown way";
}

// Spawns the helper with its end of the socket pair as descriptor 0 and with exactly the given
// environment, nothing added from the parent's. The executable is used as a path and not searched
// for in PATH. The limits are not applied here; confine_helper sets them from inside the helper.
HelperProcess HelperProcess::start(const std::string& executable,
                                   const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& environment,
                                   const HelperLimits& /*limits*/) {
  int pair[2];
#ifdef SOCK_CLOEXEC
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw_os_error(executable);
#else
  // Another thread's spawn may inherit these for a moment; every helper closes what it
  // inherited beyond its channel before it reads anything.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) throw_os_error(executable);
  ::fcntl(pair[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(pair[1], F_SETFD, FD_CLOEXEC);
#endif
  UniqueFd mine(pair[0]);
  // Closed in the parent when start returns. If the parent kept this end open, its reads would not
  // see end of file after the helper exits.
  UniqueFd theirs(pair[1]);

  std::vector<std::string> argv_text;
  argv_text.push_back(executable);
  for (const auto& a : arguments) argv_text.push_back(a);
  // The pointers lead into argv_text, so that vector must be complete before they are taken and
  // must outlive the spawn; growing it later could move the strings. envp depends on env_text in
  // the same way.
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment;
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int err = posix_spawn_file_actions_init(&actions); err != 0) throw_os_error(err, executable);
  // Both ends are close-on-exec, but the copy that dup2 makes at 0 is not, so it alone survives
  // into the new program.
  int err = posix_spawn_file_actions_adddup2(&actions, theirs.get(), 0);
  if (err == 0) err = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (err == 0)
    err = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The posix_spawn family returns its error number instead of setting errno, hence the explicit
  // value. The two UniqueFd objects close the channel on this path.
  if (err != 0) throw_os_error(err, executable);

  HelperProcess helper;
  helper.state_ = new State{pid, mine.release()};
  return helper;
}

// Sends the request bytes with fd attached as SCM_RIGHTS data. The kernel gives the helper its own
// descriptor for the same open file, so the caller still owns fd and may close it after the send.
// False means the helper could not be reached.
bool HelperProcess::send_with_file(const void* data, std::size_t size, int fd) {
  if (!state_ || state_->channel < 0) return false;
  struct iovec iov;
  iov.iov_base = const_cast<void*>(data);
  iov.iov_len = size;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  std::memset(control, 0, sizeof control);
  struct msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  // The length counts the header and one int without trailing padding, while the buffer and
  // msg_controllen use CMSG_SPACE, which includes it.
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
#ifdef MSG_NOSIGNAL
  const int flags = MSG_NOSIGNAL;
#else
  const int flags = 0;
#endif
  while (true) {
    const ssize_t n = ::sendmsg(state_->channel, &msg, flags);
    if (n == static_cast<ssize_t>(size)) return true;
    if (n < 0 && errno == EINTR) continue;
    // A request is small: a short send means the helper's side is broken.
    return false;
  }
}

// Returns what one read delivers, which may be less than size, since the channel is a byte stream
// without message boundaries. On Interrupted the state is kept, so finish can still be called to
// reap the helper.
std::size_t HelperProcess::receive(void* buffer, std::size_t size) {
  if (!state_ || state_->channel < 0) return 0;
  while (true) {
    const ssize_t n = ::read(state_->channel, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) {
      check_interrupt();
      continue;
    }
    return 0;  // a broken channel reads as a helper that is gone
  }
}

HelperEnd HelperProcess::finish(bool kill) {
  HelperEnd end;
  if (!state_) return end;
  // Taking the state out first makes a second finish return the default end instead of waiting for
  // a process already reaped.
  State* state = std::exchange(state_, nullptr);
  // Closed before the wait: a helper blocked reading its channel then sees end of file and can
  // exit, where otherwise both sides could wait for each other.
  if (state->channel >= 0) ::close(state->channel);
  if (kill) ::kill(state->pid, SIGKILL);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(state->pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  delete state;
  if (waited < 0) return end;
  if (WIFEXITED(status)) {
    end.kind = HelperEnd::Kind::Exited;
    end.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.code = WTERMSIG(status);
    // With cpu_seconds 10, the soft limit's SIGXCPU at 10 seconds reads as CpuLimit. A helper that
    // outlives it gets SIGKILL at 11 and reads as Killed, the same as one stopped through the kill
    // argument.
    if (end.code == SIGSYS)
      end.kind = HelperEnd::Kind::Confinement;
    else if (end.code == SIGXCPU)
      end.kind = HelperEnd::Kind::CpuLimit;
    else if (end.code == SIGKILL)
      end.kind = HelperEnd::Kind::Killed;
    else
      end.kind = HelperEnd::Kind::Crashed;
  }
  return end;
}

void confine_helper(const HelperLimits& limits) {
  // Nothing inherited but the channel (0) and the null device (1, 2).
  confinement::close_descriptors_from(3);
  ::signal(SIGPIPE, SIG_IGN);
  // Zero leaves the inherited limit in place. On failure the limit's name takes the place of a
  // path in the message.
  if (limits.address_space_bytes != 0) {
    const struct rlimit as {
      static_cast<rlim_t>(limits.address_space_bytes),
          static_cast<rlim_t>(limits.address_space_bytes)
    };
    if (::setrlimit(RLIMIT_AS, &as) != 0) throw_os_error("RLIMIT_AS");
  }
  if (limits.cpu_seconds != 0) {
    // The soft limit sends SIGXCPU; the hard one, a second later, SIGKILL.
    const struct rlimit cpu {
      static_cast<rlim_t>(limits.cpu_seconds), static_cast<rlim_t>(limits.cpu_seconds + 1)
    };
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0) throw_os_error("RLIMIT_CPU");
  }
  // A file size limit of zero stops the helper from growing any file but does not affect writes to
  // the socket; a core limit of zero keeps a crash from leaving its memory on disk.
  const struct rlimit none { 0, 0 };
  if (::setrlimit(RLIMIT_FSIZE, &none) != 0) throw_os_error("RLIMIT_FSIZE");
  if (::setrlimit(RLIMIT_CORE, &none) != 0) throw_os_error("RLIMIT_CORE");
  // Last, because the restriction is permanent and need not leave room for the setrlimit calls
  // above.
  confinement::confine_system_calls();
}

// Helper's side of send_with_file. Returns the bytes of one recvmsg, 0 once the parent has closed
// the channel. *file is -1 when no descriptor came along; otherwise the caller owns it and must
// close it.
std::size_t helper_receive(void* buffer, std::size_t size, int* file) {
  *file = -1;
  struct iovec iov;
  iov.iov_base = buffer;
  iov.iov_len = size;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  struct msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(0, &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw_os_error("archive channel");
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      std::memcpy(file, CMSG_DATA(c), sizeof(int));
      break;
    }
  }
  return static_cast<std::size_t>(n);
}

// Loops because a stream socket may accept only part of the data. confine_helper ignores SIGPIPE,
// so a parent that is gone shows up here as a failed write and false.
bool helper_send(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(0, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads at an explicit offset because a descriptor received over the channel shares its file
// position with the sender's; pread neither uses nor moves it. The result may be short, and is 0
// at end of file.
std::size_t read_file_at(int fd, void* buffer, std::size_t size, int64_t offset) {
  while (true) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_os_error("archive");
  }
}

// User plus system time, each cut to whole milliseconds before adding: 1900 and 1900 microseconds
// give 1 + 1 = 2, not 3. A failed query also gives 0.
uint64_t process_cpu_milliseconds() {
  struct rusage usage;
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  const auto ms = [](const struct timeval& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_usec) / 1000;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Attempts one act that confinement should forbid. Empty text means the act succeeded; anything
// else says why it did not. Only "open:" touches *contents, appending what it reads.
std::string helper_probe(const std::string& what, std::string* contents) {
  if (what.rfind("open:", 0) == 0) {
    const std::string path = what.substr(5);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "open " + path + ": " + std::strerror(errno);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) contents->append(buffer, n);
    ::close(fd);
    return {};
  }
  if (what.rfind("connect:", 0) == 0) {
    const std::string target = what.substr(8);
    // The last colon splits off the port: "connect:HOST:80" leaves "HOST:80" and port 80. HOST
    // must be a numeric IPv4 address, as no name lookup is done.
    const auto colon = target.rfind(':');
    if (colon == std::string::npos) return "connect: no port";
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1)));
    if (::inet_pton(AF_INET, target.substr(0, colon).c_str(), &address.sin_addr) != 1)
      return "connect: bad address";
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    const int rc = ::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return std::string("connect: ") + std::strerror(err);
    return {};
  }
  return "unknown probe";
}

const char* helper_confinement_kind() {
  return confinement::kind();
}

}  // namespace pellor_tessel::platform
