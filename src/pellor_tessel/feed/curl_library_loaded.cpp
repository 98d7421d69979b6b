#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/feed/curl_library.hpp"

namespace pellor_tessel::feed {
namespace {

// The soname of the libcurl ABI the headers describe (version 4 since libcurl 7.16).
constexpr const char* LIBCURL = "libcurl.so.4";

template <typename Function>
void resolve(void* handle, const char* name, Function& slot) {
  void* address = ::dlsym(handle, name);
  if (!address) throw FeedError(std::string("feed download failed: ") + LIBCURL + " lacks " + name);
  slot = reinterpret_cast<Function>(address);
}

CurlLibrary load() {
  // Kept loaded for the life of the process: curl's global state lives in it.
  void* handle = ::dlopen(LIBCURL, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    throw FeedError(std::string("feed download failed: cannot load ") + LIBCURL + ": " +
                    (why ? why : "unknown error"));
  }
  CurlLibrary lib{};
  resolve(handle, "curl_global_init", lib.global_init);
  resolve(handle, "curl_easy_init", lib.easy_init);
  resolve(handle, "curl_easy_cleanup", lib.easy_cleanup);
  resolve(handle, "curl_easy_setopt", lib.easy_setopt);
  resolve(handle, "curl_easy_perform", lib.easy_perform);
  resolve(handle, "curl_easy_getinfo", lib.easy_getinfo);
  resolve(handle, "curl_easy_strerror", lib.easy_strerror);
  resolve(handle, "curl_free", lib.free);
  resolve(handle, "curl_slist_append", lib.slist_append);
  resolve(handle, "curl_slist_free_all", lib.slist_free_all);
  resolve(handle, "curl_url", lib.url);
  resolve(handle, "curl_url_cleanup", lib.url_cleanup);
  resolve(handle, "curl_url_dup", lib.url_dup);
  resolve(handle, "curl_url_get", lib.url_get);
  resolve(handle, "curl_url_set", lib.url_set);
  resolve(handle, "curl_url_strerror", lib.url_strerror);
  return lib;
}

}  // namespace

const CurlLibrary& curl_library() {
  // A failed load is tried again by the next caller; a success is kept.
  static std::mutex mutex;
  static std::optional<CurlLibrary> loaded;
  const std::lock_guard<std::mutex> lock(mutex);
  if (!loaded) loaded = load();
  return *loaded;
}

}  // namespace pellor_tessel::feed
