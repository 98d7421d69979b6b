/*
 * Fills the libcurl table with the addresses of the linked functions, so asking for it cannot
 * fail.
 */
#include "pellor_tessel/feed/curl_library.hpp"

namespace pellor_tessel::feed {

const CurlLibrary& curl_library() {
  // Positional initialisation: the addresses must follow the member order of CurlLibrary.
  static const CurlLibrary linked{
      &curl_global_init,  &curl_easy_init,      &curl_easy_cleanup,  &curl_easy_setopt,
      &curl_easy_perform, &curl_easy_getinfo,   &curl_easy_strerror, &curl_free,
      &curl_slist_append, &curl_slist_free_all, &curl_url,           &curl_url_cleanup,
      &curl_url_dup,      &curl_url_get,        &curl_url_set,       &curl_url_strerror};
  return linked;
}

}  // namespace pellor_tessel::feed
