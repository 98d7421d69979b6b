// DPAPI seal and unseal of the device root for the current user. The functions are resolved
// at run time from crypt32 and kernel32 so that a system without them fails with a message
// instead of refusing to start.
#include <openssl/crypto.h>
#include <wincrypt.h>
#include <windows.h>

#include <string>
#include <vector>

#include "pellor_tessel/platform/dpapi.hpp"
#include "pellor_tessel/platform/os_error.hpp"

namespace pellor_tessel::platform {
namespace {

constexpr DWORD UI_FORBIDDEN = 1;  // CRYPTPROTECT_UI_FORBIDDEN; no machine-wide flag

using ProtectFn = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*,
                                DWORD, DATA_BLOB*);
using UnprotectFn = BOOL(WINAPI*)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID,
                                  CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);
using LocalFreeFn = HLOCAL(WINAPI*)(HLOCAL);

struct Api {
  ProtectFn protect = nullptr;
  UnprotectFn unprotect = nullptr;
  LocalFreeFn local_free = nullptr;
};

Api load_api() {
  HMODULE crypt32 = ::LoadLibraryW(L"crypt32.dll");
  HMODULE kernel32 = ::LoadLibraryW(L"kernel32.dll");
  Api api;
  if (crypt32 && kernel32) {
    api.protect = reinterpret_cast<ProtectFn>(::GetProcAddress(crypt32, "CryptProtectData"));
    api.unprotect = reinterpret_cast<UnprotectFn>(::GetProcAddress(crypt32, "CryptUnprotectData"));
    api.local_free = reinterpret_cast<LocalFreeFn>(::GetProcAddress(kernel32, "LocalFree"));
  }
  if (!api.protect || !api.unprotect || !api.local_free)
    throw ServiceError("Windows cryptography libraries are unavailable");
  return api;
}

// A private copy of bytes for a DATA_BLOB, wiped when released.
class BlobCopy {
 public:
  explicit BlobCopy(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {
    blob_.cbData = static_cast<DWORD>(bytes_.size());
    blob_.pbData = bytes_.empty() ? nullptr : bytes_.data();
  }
  ~BlobCopy() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  DATA_BLOB* get() { return &blob_; }

 private:
  std::vector<BYTE> bytes_;
  DATA_BLOB blob_{};
};

std::string take_output(const Api& api, DATA_BLOB& out) {
  std::string result;
  try {
    result.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  } catch (...) {
    OPENSSL_cleanse(out.pbData, out.cbData);
    api.local_free(out.pbData);
    throw;
  }
  // The unsealed output is key material: clear it before handing the memory back.
  OPENSSL_cleanse(out.pbData, out.cbData);
  api.local_free(out.pbData);
  return result;
}

}  // namespace

bool dpapi_platform() {
  return true;
}

std::string dpapi_protect(std::string_view data, std::string_view entropy) {
  const Api api = load_api();
  DATA_BLOB out{};
  BOOL ok;
  DWORD error = 0;
  {
    BlobCopy input(data);
    BlobCopy extra(entropy);
    ok = api.protect(input.get(), L"Ambrel device root", extra.get(), nullptr, nullptr,
                     UI_FORBIDDEN, &out);
    if (!ok) error = ::GetLastError();
  }
  if (!ok)
    throw ServiceError("DPAPI protection failed with Windows error " + std::to_string(error));
  return take_output(api, out);
}

std::string dpapi_unprotect(std::string_view blob, std::string_view entropy) {
  const Api api = load_api();
  BlobCopy input(blob);
  BlobCopy extra(entropy);
  DATA_BLOB out{};
  LPWSTR description = nullptr;
  const BOOL ok =
      api.unprotect(input.get(), &description, extra.get(), nullptr, nullptr, UI_FORBIDDEN, &out);
  if (!ok) {
    const DWORD error = ::GetLastError();
    throw ServiceError("DPAPI unseal failed with Windows error " + std::to_string(error));
  }
  std::string result;
  try {
    result = take_output(api, out);
  } catch (...) {
    if (description) api.local_free(description);
    throw;
  }
  if (description) api.local_free(description);
  return result;
}

}  // namespace pellor_tessel::platform
