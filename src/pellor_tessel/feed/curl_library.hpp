// The libcurl functions the feed download uses, reached through one table. Only `update --url`
// downloads, so where libcurl is a shared library of the system (Linux) the table is filled
// when it is first asked for, and every other command starts without loading libcurl and the
// two dozen libraries it brings; elsewhere (the static Windows build) it holds the linked
// functions.
#pragma once

#include <curl/curl.h>

namespace pellor_tessel::feed {

struct CurlLibrary {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_free) free;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_dup) url_dup;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_strerror) url_strerror;
};

// The table; throws FeedError "feed download failed: ..." when libcurl cannot be loaded.
const CurlLibrary& curl_library();

}  // namespace pellor_tessel::feed
