// The process and the host on Windows: environment, directories, the executable's path,
// host facts and the CurrentVersion registry key, random bytes, and Ctrl-C.
#include <windows.h>
// Headers that need windows.h before them.
#include <bcrypt.h>
#include <pthread.h>
#include <shellapi.h>
#include <userenv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "pellor_tessel/platform/host_extra.hpp"
#include "pellor_tessel/platform/os_error.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/platform/windows/win32.hpp"
#include "pellor_tessel/platform/windows/win32_files.hpp"

namespace pellor_tessel::platform {

using namespace win32;

namespace {

// Calls a "fill this buffer" function until the buffer was large enough.
template <typename Fill>
std::wstring fill_buffer(Fill fill, DWORD initial = MAX_PATH) {
  std::vector<wchar_t> buffer(initial);
  while (true) {
    const DWORD n = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    buffer.resize(std::max<std::size_t>(buffer.size() * 2, n + 1));
  }
}

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_handlers_installed{false};

// The thread that installed the handlers (the main thread), for cancelling what it waits for.
HANDLE g_main_thread = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  g_interrupted.store(true);
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // Console events arrive on a thread of their own: a read the main thread waits in (a
      // pipe, the console, a stalled share) ends with ERROR_OPERATION_ABORTED and sees the flag.
      if (g_main_thread) ::CancelSynchronousIo(g_main_thread);
      return TRUE;
    default:
      // The console is closing, or the session ends: the process is ended when this handler
      // returns, so it gives the main thread a moment to finish as after Ctrl-C (the system
      // allows a close handler about five seconds).
      ::Sleep(4000);
      return TRUE;
  }
}

}  // namespace

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(count - done, 1u << 30));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done),
                                          chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      throw std::runtime_error("secure random source failed");
    done += chunk;
  }
  return out;
}

std::string executable_path() {
  const std::wstring path = fill_buffer(
      [](wchar_t* buffer, DWORD size) { return ::GetModuleFileNameW(nullptr, buffer, size); });
  if (path.empty()) throw_last_error("executable");
  return resolve_path(utf8_from_wide(strip_long_prefix(path)));
}

std::string resolve_path(const std::string& path) {
  const HANDLE handle =
      open_path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (handle != INVALID_HANDLE_VALUE) {
    UniqueFd owned = own(handle);
    const std::wstring final_path = fill_buffer([&](wchar_t* buffer, DWORD size) {
      return ::GetFinalPathNameByHandleW(handle, buffer, size,
                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    });
    if (!final_path.empty()) return utf8_from_wide(strip_long_prefix(final_path));
  }
  // Resolve the longest existing prefix and keep the missing tail as written.
  const std::string parent = parent_directory(path);
  if (parent.empty() || parent == path || parent.size() <= root_end(path)) return path;
  return resolve_path(parent) + path.substr(parent.size());
}

std::string current_directory() {
  const std::wstring cwd =
      fill_buffer([](wchar_t* buffer, DWORD size) { return ::GetCurrentDirectoryW(size, buffer); });
  if (cwd.empty()) throw_last_error(".");
  return utf8_from_wide(cwd);
}

std::optional<std::string> get_env(const char* name) {
  std::wstring wide_name;
  if (!wide_from_utf8(name, wide_name)) return std::nullopt;
  const std::wstring value = fill_buffer([&](wchar_t* buffer, DWORD size) {
    return ::GetEnvironmentVariableW(wide_name.c_str(), buffer, size);
  });
  if (value.empty()) return std::nullopt;
  return utf8_from_wide(value);
}

std::string home_directory() {
  if (auto profile = get_env("USERPROFILE")) return *profile;
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    const std::wstring profile = fill_buffer([&](wchar_t* buffer, DWORD size) -> DWORD {
      DWORD needed = size;
      if (::GetUserProfileDirectoryW(token, buffer, &needed)) return needed ? needed - 1 : 0;
      return ::GetLastError() == ERROR_INSUFFICIENT_BUFFER ? needed : 0;
    });
    ::CloseHandle(token);
    if (!profile.empty()) return utf8_from_wide(profile);
  }
  auto drive = get_env("HOMEDRIVE");
  auto rest = get_env("HOMEPATH");
  if (drive && rest) return *drive + *rest;
  return "C:\\";
}

HostInfo host_info() {
  HostInfo h;
  const std::wstring name = fill_buffer([](wchar_t* buffer, DWORD size) -> DWORD {
    DWORD n = size;
    if (::GetComputerNameExW(ComputerNameDnsHostname, buffer, &n)) return n;
    return ::GetLastError() == ERROR_MORE_DATA ? n + 1 : 0;
  });
  h.hostname = name.empty() ? "unknown" : utf8_from_wide(name);
  h.system = "Windows";
  // The version the system really runs (GetVersionEx reports what the program's manifest
  // claims to know).
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const auto get_version = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void (*)()>(
                                       ::GetProcAddress(ntdll, "RtlGetVersion")))
                                 : nullptr;
  if (get_version && get_version(&version) == 0) {
    h.release =
        windows_release_name(version.dwMajorVersion, version.dwMinorVersion, version.dwBuildNumber);
    h.version = std::to_string(version.dwMajorVersion) + "." +
                std::to_string(version.dwMinorVersion) + "." +
                std::to_string(version.dwBuildNumber);
  }
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      h.machine = "AMD64";
      break;
    case PROCESSOR_ARCHITECTURE_ARM64:
      h.machine = "ARM64";
      break;
    case PROCESSOR_ARCHITECTURE_INTEL:
      h.machine = "x86";
      break;
    case PROCESSOR_ARCHITECTURE_ARM:
      h.machine = "ARM";
      break;
    default:
      h.machine = "";
      break;
  }
  return h;
}

std::string system_name() {
  return "Windows";
}

int process_id() {
  return static_cast<int>(::GetCurrentProcessId());
}

std::string default_search_path() {
  const std::wstring system =
      fill_buffer([](wchar_t* buffer, DWORD size) { return ::GetSystemDirectoryW(buffer, size); });
  const std::wstring windows =
      fill_buffer([](wchar_t* buffer, DWORD size) { return ::GetWindowsDirectoryW(buffer, size); });
  return utf8_from_wide(system) + ";" + utf8_from_wide(windows);
}

bool is_executable_file(const std::string& path) {
  // Windows has no execute bit: any regular file may be run.
  DWORD error = 0;
  const auto st = query_status(path, true, &error);
  return st && st->is_regular();
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> words;
  if (!wide) {
    for (int i = 0; i < argc; ++i) words.emplace_back(argv[i] ? argv[i] : "");
    return words;
  }
  for (int i = 0; i < count; ++i) words.push_back(utf8_from_wide(wide[i]));
  ::LocalFree(wide);
  return words;
}

void install_interrupt_handlers() {
  if (!g_main_thread &&
      !::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                         &g_main_thread, THREAD_TERMINATE, FALSE, 0))
    g_main_thread = nullptr;
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
  g_handlers_installed.store(true);
}

bool interrupt_requested() {
  return g_interrupted.load(std::memory_order_relaxed);
}
void clear_interrupt() {
  g_interrupted.store(false);
}

void wake_thread(std::thread::native_handle_type thread) {
  // A read that waits (a pipe, a stalled network file) ends with ERROR_OPERATION_ABORTED.
  if (!g_handlers_installed.load()) return;
  if (const HANDLE handle = static_cast<HANDLE>(::pthread_gethandle(thread)))
    ::CancelSynchronousIo(handle);
}

void block_interrupts_in_this_thread() noexcept {
  // Console events arrive on a thread of their own; no thread has to keep out of the way.
}

std::optional<MacVersion> macos_version() {
  return std::nullopt;
}

RegistryRead read_windows_current_version() {
  RegistryRead r;
  HKEY key = nullptr;
  const LONG opened =
      ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                      KEY_READ | KEY_WOW64_64KEY, &key);
  if (opened != ERROR_SUCCESS) {
    r.open_error = describe_win32(static_cast<DWORD>(opened));
    return r;
  }
  for (const char* name :
       {"ProductName", "EditionID", "DisplayVersion", "CurrentBuildNumber", "UBR"}) {
    const std::wstring wide_name = wide_or_throw(name);
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExW(key, wide_name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
      continue;
    std::vector<unsigned char> data(size + sizeof(wchar_t));
    if (::RegQueryValueExW(key, wide_name.c_str(), nullptr, &type, data.data(), &size) !=
        ERROR_SUCCESS)
      continue;
    if ((type == REG_SZ || type == REG_EXPAND_SZ) && size % sizeof(wchar_t) == 0) {
      std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      r.values[name] = utf8_from_wide(text);
    } else if (type == REG_DWORD && size == sizeof(DWORD)) {
      DWORD value = 0;
      std::memcpy(&value, data.data(), sizeof value);
      r.values[name] = static_cast<long long>(value);
    }
  }
  ::RegCloseKey(key);
  return r;
}

}  // namespace pellor_tessel::platform
