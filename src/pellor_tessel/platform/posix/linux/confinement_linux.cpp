// Linux: a seccomp filter (libseccomp) that allows what reading, decompressing and writing to
// the channel need. Opening files, sockets, new processes and programs are refused with EPERM
// (so a helper that tries can say so); any other system call ends the process (SIGSYS).
#include <dirent.h>
#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "pellor_tessel/platform/os_error.hpp"
#include "pellor_tessel/platform/posix/confinement.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer)
#define PT_CONFINEMENT_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PT_CONFINEMENT_SANITIZED 1
#endif

namespace pellor_tessel::platform::confinement {

void close_descriptors_from(int first) noexcept {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
  // Older kernels: the open descriptors are listed below /proc.
  std::vector<int> open;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const struct dirent* entry = ::readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      if (fd >= first && fd != ::dirfd(dir)) open.push_back(fd);
    }
    ::closedir(dir);
  }
  for (const int fd : open) ::close(fd);
}

void confine_system_calls() {
  scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (ctx == nullptr) throw_os_error(ENOMEM, "seccomp");
  int rc = 0;
  const auto allow = [&](int call) {
    if (rc == 0) rc = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0);
  };
  // A call this architecture lacks (open on arm64) cannot be refused, nor made: the default
  // action covers it, so a rule that does not take is no failure.
  const auto refuse = [&](int call) {
    if (rc == 0) (void)::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), call, 0);
  };
  // Reading what it holds, writing to its channel and receiving the next file on it.
  for (int call : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(write),
                   SCMP_SYS(writev), SCMP_SYS(recvmsg), SCMP_SYS(lseek), SCMP_SYS(close)})
    allow(call);
  // Memory, without making anything executable.
  for (int call : {SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise)})
    allow(call);
  const struct scmp_arg_cmp not_executable = {2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0};
  for (int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)})
    if (rc == 0) rc = ::seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, call, 1, &not_executable);
  // Time and its own CPU use, signals it raises on itself, and ending.
  for (int call : {SCMP_SYS(clock_gettime), SCMP_SYS(getrusage), SCMP_SYS(rt_sigreturn),
                   SCMP_SYS(rt_sigprocmask), SCMP_SYS(futex), SCMP_SYS(exit), SCMP_SYS(exit_group)})
    allow(call);
#ifdef PT_CONFINEMENT_SANITIZED
  // The sanitizers' runtime checks memory through a pipe and looks up its own process.
  for (int call : {SCMP_SYS(pipe), SCMP_SYS(pipe2), SCMP_SYS(sched_yield), SCMP_SYS(getpid),
                   SCMP_SYS(gettid), SCMP_SYS(sigaltstack), SCMP_SYS(rt_sigaction)})
    allow(call);
#endif
  // What a hostile parser would want: refused, so that an attempt is seen and reported.
  for (int call : {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2), SCMP_SYS(creat),
                   SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind),
                   SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(fork), SCMP_SYS(vfork),
                   SCMP_SYS(clone), SCMP_SYS(clone3), SCMP_SYS(ptrace)})
    refuse(call);
  if (rc == 0) rc = ::seccomp_load(ctx);  // sets no_new_privs first
  ::seccomp_release(ctx);
  if (rc != 0) throw_os_error(-rc, "seccomp");
}

const char* kind() {
  return "seccomp";
}

}  // namespace pellor_tessel::platform::confinement
