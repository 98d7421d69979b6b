// The confined helper on Windows: two anonymous pipes as the channel (the helper's standard
// input and output, the only handles it inherits), a restricted token at low integrity, and a
// job object that bounds its memory and CPU time, allows it no further process and kills it with
// the job. A container is handed over by duplicating its handle into the helper and sending the
// handle's value; messages to the helper carry a 32-bit length first.
#include <windows.h>

#include <cstring>
#include <utility>

#include "pellor_tessel/platform/helper_process.hpp"
#include "pellor_tessel/platform/windows/win32.hpp"

namespace pellor_tessel::platform {
namespace {

using win32::handle_of;

// The exit code the parent gives a helper it ends.
constexpr UINT KILLED_EXIT_CODE = 0xDEAD;

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE value) : h(value) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset(HANDLE value = nullptr) {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = value;
  }
  HANDLE release() { return std::exchange(h, nullptr); }
};

std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// The caller's token, restricted: every privilege but change-notify dropped, and the integrity
// level lowered to low, so the helper cannot write to what medium-integrity code owns.
HANDLE restricted_token() {
  Handle own;
  if (!::OpenProcessToken(
          ::GetCurrentProcess(),
          TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT, &own.h))
    win32::throw_last_error("archive reader token");
  HANDLE restricted = nullptr;
  if (!::CreateRestrictedToken(own.h, DISABLE_MAX_PRIVILEGE, 0, nullptr, 0, nullptr, 0, nullptr,
                               &restricted))
    win32::throw_last_error("archive reader token");
  Handle token(restricted);
  SID_IDENTIFIER_AUTHORITY label = SECURITY_MANDATORY_LABEL_AUTHORITY;
  PSID low = nullptr;
  if (!::AllocateAndInitializeSid(&label, 1, SECURITY_MANDATORY_LOW_RID, 0, 0, 0, 0, 0, 0, 0, &low))
    win32::throw_last_error("archive reader token");
  TOKEN_MANDATORY_LABEL level = {};
  level.Label.Attributes = SE_GROUP_INTEGRITY;
  level.Label.Sid = low;
  const BOOL set = ::SetTokenInformation(token.h, TokenIntegrityLevel, &level,
                                         sizeof level + ::GetLengthSid(low));
  const DWORD err = ::GetLastError();
  ::FreeSid(low);
  if (!set) win32::throw_win32(err, "archive reader token");
  return token.release();
}

HANDLE limiting_job(const HelperLimits& limits) {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.h) win32::throw_last_error("archive reader job");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info = {};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_ACTIVE_PROCESS |
                                          JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                          JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  info.BasicLimitInformation.ActiveProcessLimit = 1;
  if (limits.address_space_bytes != 0) {
    info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    info.ProcessMemoryLimit = static_cast<SIZE_T>(limits.address_space_bytes);
  }
  if (limits.cpu_seconds != 0) {
    info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_TIME;
    info.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart =
        static_cast<LONGLONG>(limits.cpu_seconds) * 10000000;
  }
  if (!::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &info, sizeof info))
    win32::throw_last_error("archive reader job");
  JOBOBJECT_BASIC_UI_RESTRICTIONS ui = {};
  ui.UIRestrictionsClass = JOB_OBJECT_UILIMIT_DESKTOP | JOB_OBJECT_UILIMIT_DISPLAYSETTINGS |
                           JOB_OBJECT_UILIMIT_EXITWINDOWS | JOB_OBJECT_UILIMIT_GLOBALATOMS |
                           JOB_OBJECT_UILIMIT_HANDLES | JOB_OBJECT_UILIMIT_READCLIPBOARD |
                           JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS | JOB_OBJECT_UILIMIT_WRITECLIPBOARD;
  (void)::SetInformationJobObject(job.h, JobObjectBasicUIRestrictions, &ui, sizeof ui);
  return job.release();
}

HANDLE std_handle(DWORD which) {
  return ::GetStdHandle(which);
}

bool read_exact(HANDLE h, void* buffer, std::size_t size) {
  char* p = static_cast<char*>(buffer);
  while (size > 0) {
    DWORD n = 0;
    if (!::ReadFile(h, p, static_cast<DWORD>(size), &n, nullptr) || n == 0) return false;
    p += n;
    size -= n;
  }
  return true;
}

bool write_exact(HANDLE h, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD n = 0;
    if (!::WriteFile(h, p, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &n,
                     nullptr) ||
        n == 0)
      return false;
    p += n;
    size -= n;
  }
  return true;
}

}  // namespace

struct HelperProcess::State {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  HANDLE to_helper = nullptr;
  HANDLE from_helper = nullptr;
};

std::string HelperEnd::describe() const {
  switch (kind) {
    case Kind::Exited:
      return "exited with status " + std::to_string(code);
    case Kind::Confinement:
      return "stopped by its confinement (status " + std::to_string(code) + ")";
    case Kind::CpuLimit:
      return "stopped at its CPU time limit";
    case Kind::Killed:
      return "killed";
    case Kind::Crashed:
      return "crashed (status " + std::to_string(static_cast<unsigned>(code)) + ")";
    case Kind::Unknown:
      break;
  }
  return "ended in an unknown way";
}

HelperProcess HelperProcess::start(const std::string& executable,
                                   const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& environment,
                                   const HelperLimits& limits) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  Handle child_in, to_helper, from_helper, child_out;
  if (!::CreatePipe(&child_in.h, &to_helper.h, &inherit, 0) ||
      !::CreatePipe(&from_helper.h, &child_out.h, &inherit, 0))
    win32::throw_last_error(executable);
  ::SetHandleInformation(to_helper.h, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(from_helper.h, HANDLE_FLAG_INHERIT, 0);
  Handle null_device(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr));
  if (null_device.h == INVALID_HANDLE_VALUE) win32::throw_last_error("NUL");

  Handle token(restricted_token());
  Handle job(limiting_job(limits));

  const std::wstring program = win32::wide_or_throw(executable);
  std::wstring command = quoted(program);
  for (const auto& a : arguments) command += L" " + quoted(win32::wide_or_throw(a));
  std::wstring env_block;
  for (const auto& e : environment) env_block += win32::wide_or_throw(e) + L'\0';
  env_block += L'\0';

  // Only the pipes and the null device are inherited.
  HANDLE inherited[] = {child_in.h, child_out.h, null_device.h};
  SIZE_T attribute_bytes = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_bytes);
  std::string attribute_storage(attribute_bytes, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_bytes) ||
      !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr))
    win32::throw_last_error(executable);
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in.h;
  startup.StartupInfo.hStdOutput = child_out.h;
  startup.StartupInfo.hStdError = null_device.h;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info = {};
  const BOOL created =
      ::CreateProcessAsUserW(token.h, program.c_str(), command.data(), nullptr, nullptr, TRUE,
                             CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT |
                                 CREATE_UNICODE_ENVIRONMENT,
                             env_block.data(), nullptr, &startup.StartupInfo, &info);
  const DWORD err = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!created) win32::throw_win32(err, executable);
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // The helper runs only once it is in the job.
  if (!::AssignProcessToJobObject(job.h, process.h)) {
    const DWORD assign_error = ::GetLastError();
    ::TerminateProcess(process.h, KILLED_EXIT_CODE);
    win32::throw_win32(assign_error, executable);
  }
  ::ResumeThread(thread.h);

  HelperProcess helper;
  helper.state_ =
      new State{process.release(), job.release(), to_helper.release(), from_helper.release()};
  return helper;
}

bool HelperProcess::send_with_file(const void* data, std::size_t size, int fd) {
  if (!state_ || !state_->to_helper) return false;
  HANDLE theirs = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle_of(fd), state_->process, &theirs,
                         FILE_READ_DATA | SYNCHRONIZE, FALSE, 0))
    return false;
  std::string message(4 + 8, '\0');
  const uint32_t length = static_cast<uint32_t>(8 + size);
  const uint64_t value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(theirs));
  std::memcpy(message.data(), &length, 4);
  std::memcpy(message.data() + 4, &value, 8);
  message.append(static_cast<const char*>(data), size);
  return write_exact(state_->to_helper, message.data(), message.size());
}

std::size_t HelperProcess::receive(void* buffer, std::size_t size) {
  if (!state_ || !state_->from_helper) return 0;
  while (true) {
    DWORD n = 0;
    if (::ReadFile(state_->from_helper, buffer, static_cast<DWORD>(size), &n, nullptr)) return n;
    if (::GetLastError() != ERROR_OPERATION_ABORTED) return 0;
    check_interrupt();
  }
}

HelperEnd HelperProcess::finish(bool kill) {
  HelperEnd end;
  if (!state_) return end;
  State* state = std::exchange(state_, nullptr);
  ::CloseHandle(state->to_helper);
  ::CloseHandle(state->from_helper);
  if (kill) ::TerminateJobObject(state->job, KILLED_EXIT_CODE);
  ::WaitForSingleObject(state->process, INFINITE);
  DWORD code = 0;
  const bool known = ::GetExitCodeProcess(state->process, &code) != 0;
  ::CloseHandle(state->process);
  ::CloseHandle(state->job);
  delete state;
  if (!known) return end;
  end.code = static_cast<int>(code);
  if (code == KILLED_EXIT_CODE)
    end.kind = HelperEnd::Kind::Killed;
  else if (code == ERROR_NOT_ENOUGH_QUOTA)
    end.kind = HelperEnd::Kind::CpuLimit;
  else if (code >= 0xC0000000u)
    end.kind = HelperEnd::Kind::Crashed;
  else
    end.kind = HelperEnd::Kind::Exited;
  return end;
}

void confine_helper(const HelperLimits&) {
  // The parent confined the helper before it ran a single instruction; refuse to go on when
  // that is not so (started by hand, say).
  BOOL in_job = FALSE;
  if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job) || !in_job)
    throw OsError(EPERM, "archive reader is not in its job", "confinement", "");
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

std::size_t helper_receive(void* buffer, std::size_t size, int* file) {
  *file = -1;
  HANDLE in = std_handle(STD_INPUT_HANDLE);
  uint32_t length = 0;
  if (!read_exact(in, &length, 4)) return 0;
  if (length < 8 || length - 8 > size) throw OsError(EPROTO, "archive channel");
  uint64_t value = 0;
  if (!read_exact(in, &value, 8) || !read_exact(in, buffer, length - 8))
    throw OsError(EPROTO, "archive channel");
  *file = win32::fd_of(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)));
  return length - 8;
}

bool helper_send(const void* data, std::size_t size) {
  return write_exact(std_handle(STD_OUTPUT_HANDLE), data, size);
}

std::size_t read_file_at(int fd, void* buffer, std::size_t size, int64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD n = 0;
  if (::ReadFile(handle_of(fd), buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)),
                 &n, &at))
    return n;
  const DWORD err = ::GetLastError();
  if (err == ERROR_HANDLE_EOF) return 0;
  win32::throw_win32(err, "archive");
}

uint64_t process_cpu_milliseconds() {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return (ticks(kernel) + ticks(user)) / 10000;
}

std::string helper_probe(const std::string& what, std::string* contents) {
  if (what.rfind("open:", 0) == 0) {
    std::wstring path;
    if (!win32::wide_from_utf8(what.substr(5), path)) return "open: bad name";
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr));
    if (file.h == INVALID_HANDLE_VALUE)
      return "open " + what.substr(5) + ": " + win32::describe_win32(::GetLastError());
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(file.h, buffer, sizeof buffer, &n, nullptr) && n > 0)
      contents->append(buffer, n);
    return {};
  }
  return "probe not available on this system";
}

const char* helper_confinement_kind() {
  return "job object";
}

}  // namespace pellor_tessel::platform
