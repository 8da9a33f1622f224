#pragma once
// libcurl, loaded when the model client first needs it rather than when the server starts: the
// library and the dozens it depends on cost a server that never calls a model service several
// megabytes of memory. Loaded once per process and never unloaded; safe to use from any thread.

#include <curl/curl.h>

#include <string>

#include "support/result.h"

namespace corvane::llm {

// The libcurl functions this unit calls, with libcurl's own signatures.
struct CurlFunctions {
  decltype(&curl_global_init) GlobalInit = nullptr;
  decltype(&curl_free) Free = nullptr;
  decltype(&curl_getdate) GetDate = nullptr;
  decltype(&curl_easy_init) EasyInit = nullptr;
  decltype(&curl_easy_setopt) EasySetOpt = nullptr;
  decltype(&curl_easy_cleanup) EasyCleanup = nullptr;
  decltype(&curl_easy_strerror) EasyStrError = nullptr;
  decltype(&curl_easy_getinfo) EasyGetInfo = nullptr;
  decltype(&curl_multi_init) MultiInit = nullptr;
  decltype(&curl_multi_add_handle) MultiAddHandle = nullptr;
  decltype(&curl_multi_remove_handle) MultiRemoveHandle = nullptr;
  decltype(&curl_multi_perform) MultiPerform = nullptr;
  decltype(&curl_multi_poll) MultiPoll = nullptr;
  decltype(&curl_multi_wakeup) MultiWakeup = nullptr;
  decltype(&curl_multi_info_read) MultiInfoRead = nullptr;
  decltype(&curl_multi_cleanup) MultiCleanup = nullptr;
  decltype(&curl_slist_append) SlistAppend = nullptr;
  decltype(&curl_slist_free_all) SlistFreeAll = nullptr;
  decltype(&curl_url) Url = nullptr;
  decltype(&curl_url_set) UrlSet = nullptr;
  decltype(&curl_url_get) UrlGet = nullptr;
  decltype(&curl_url_cleanup) UrlCleanup = nullptr;
};

// The libcurl of this build: loaded, globally initialised, on the first call; later calls return
// the same functions at once. An error naming the library and why it could not be loaded (or
// initialised) when that failed; the first outcome stays for the life of the process.
const Result<CurlFunctions>& Curl();

// Loads the shared library `name` and looks up every function of CurlFunctions in it, without
// initialising it. An error naming the library and the loader's reason when the library cannot
// be loaded or lacks one of the functions. Curl() is this with the library found at build time.
Result<CurlFunctions> LoadCurlFunctions(const std::string& name);

}  // namespace corvane::llm
