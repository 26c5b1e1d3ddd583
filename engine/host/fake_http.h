// The fake of the curl family, as one module "curl" of the fake-module table (fake_module.h), so
// a test or a tvkhost run can load it beside the database fakes or leave it out.
//
//   curl_init              a new resource of type "curl"; false when a failure is armed
//   curl_setopt            true; curl_setopt_array true (the arguments are recorded as the
//                          function received them, the header-list array of option 10023
//                          included)
//   curl_exec              the body text kCurlBody, after 20 ms of the fake clock; false when a
//                          failure is armed
//   curl_errno, curl_error the last error of curl_exec on the thread in this request: an armed
//                          failure's `error` {code, message} (FailNextFakeCall, or the script's
//                          "fail_next" with "error"), 0 and "" after a curl_exec that ran
//                          normally or failed without one
//   curl_getinfo           CurlInfo(200), an array with "http_code" and a few more keys
//   curl_multi_init        a new resource of type "curl_multi"
//   curl_multi_add_handle, curl_multi_remove_handle   0
//   curl_multi_exec        0 after 5 ms; curl_multi_select 1 after 10 ms
//   curl_multi_close, curl_close   null
//
// Any of them answers something else once through an armed failure with `answer` (fake_module.h):
// SetNextCurlHttpCode(404) makes the thread's next curl_getinfo answer CurlInfo(404); a script
// writes {"fail_next": "curl_getinfo", "answer": {"http_code": 404}} (any value: a non-array
// too), and {"fail_next": "curl_errno", "answer": "x"} makes an error function answer a value of
// another type.
#pragma once

#include <string>
#include <vector>

#include "fake_module.h"

namespace tarvek::host {

inline constexpr char kCurlBody[] = "<html>ok</html>";

// The module "curl".
std::vector<FakeModuleSpec> HttpFakes();

// The answer of curl_getinfo with the status code `http_code`: {"http_code", "content_type",
// "total_time", "size_download"}.
Json CurlInfo(long http_code);

// Arms the calling thread's next curl_getinfo to answer CurlInfo(http_code).
void SetNextCurlHttpCode(long http_code);

}  // namespace tarvek::host
