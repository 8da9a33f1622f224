/*
 * Opens libcurl at run time, fills a table of function pointers by symbol name, and gives the
 * process one shared, initialised copy. Curl() runs loadAndInitialise() once, which has
 * LoadCurlFunctions() fill the table and then starts the library through it. Failures come back as
 * an error Result, so test it before using a pointer.
 */
#include "llm/curl_library.h"

#include <dlfcn.h>

#ifndef CORVANE_CURL_LIBRARY
#error "CORVANE_CURL_LIBRARY names the libcurl to load (the build sets it)"
#endif

namespace corvane::llm {
namespace {

// Points `slot` at the function `symbol` of `library`; false when the library has no such symbol.
template <typename Function>
bool lookUp(void* library, const char* symbol, Function& slot) {
  void* address = ::dlsym(library, symbol);
  if (address == nullptr) return false;
  // The slot's type sets the signature; nothing at run time checks that the symbol really has it.
  slot = reinterpret_cast<Function>(address);
  return true;
}

Result<CurlFunctions> loadAndInitialise() {
  Result<CurlFunctions> curl = LoadCurlFunctions(CORVANE_CURL_LIBRARY);
  if (!curl) return curl;
  // Works through the table just filled, which is complete here, so EasyStrError can word a
  // failure.
  if (const CURLcode code = curl->GlobalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return MakeError(std::string("cannot initialise " CORVANE_CURL_LIBRARY ": ") +
                     curl->EasyStrError(code));
  }
  return curl;
}

}  // namespace

Result<CurlFunctions> LoadCurlFunctions(const std::string& name) {
  // Kept loaded for the life of the process: transfers and handles may outlive any one caller.
  void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror() clears its message when read, so it is called once and kept; it may return null,
    // which must not be appended to a string.
    const char* why = ::dlerror();
    return MakeError("cannot load " + name + " (" + (why != nullptr ? why : "no reason given") +
                     ")");
  }
  CurlFunctions f;
  const char* missing = nullptr;
  auto need = [&](const char* symbol, auto& slot) {
    // After the first miss the other lookups are skipped, so a library lacking both
    // curl_multi_poll and curl_url is reported as lacking curl_multi_poll.
    if (missing == nullptr && !lookUp(library, symbol, slot)) missing = symbol;
  };
  need("curl_global_init", f.GlobalInit);
  need("curl_free", f.Free);
  need("curl_getdate", f.GetDate);
  need("curl_easy_init", f.EasyInit);
  need("curl_easy_setopt", f.EasySetOpt);
  need("curl_easy_cleanup", f.EasyCleanup);
  need("curl_easy_strerror", f.EasyStrError);
  need("curl_easy_getinfo", f.EasyGetInfo);
  need("curl_multi_init", f.MultiInit);
  need("curl_multi_add_handle", f.MultiAddHandle);
  need("curl_multi_remove_handle", f.MultiRemoveHandle);
  need("curl_multi_perform", f.MultiPerform);
  need("curl_multi_poll", f.MultiPoll);
  need("curl_multi_wakeup", f.MultiWakeup);
  need("curl_multi_info_read", f.MultiInfoRead);
  need("curl_multi_cleanup", f.MultiCleanup);
  need("curl_slist_append", f.SlistAppend);
  need("curl_slist_free_all", f.SlistFreeAll);
  need("curl_url", f.Url);
  need("curl_url_set", f.UrlSet);
  need("curl_url_get", f.UrlGet);
  need("curl_url_cleanup", f.UrlCleanup);
  if (missing != nullptr) {
    ::dlclose(library);
    // `missing` points at a literal of this program, not into the library, so it is still readable
    // after dlclose().
    return MakeError("cannot use " + name + ": it has no " + missing);
  }
  return f;
}

const Result<CurlFunctions>& Curl() {
  // The first caller loads and initialises it; callers at the same moment wait for that.
  static const Result<CurlFunctions> curl = loadAndInitialise();
  return curl;
}

}  // namespace corvane::llm
