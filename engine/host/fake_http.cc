/*
 * Builds the single module "curl" from rows with fixed answers. Row makes a plain row, Resource
 * and ErrorFunction build on it, and HttpFakes lists them. The last error passes through the
 * channel "curl": curl_exec writes it and the two error functions read it.
 */
#include "fake_http.h"

#include <utility>

namespace tarvek::host {
namespace {

constexpr int64_t kExecMs = 20;
constexpr int64_t kMultiExecMs = 5;
constexpr int64_t kMultiSelectMs = 10;

// The row gets no channel, so a call of it leaves the last curl error as it was.
FakeFunction Row(const char* name, FakeReturn returns, Json value = nullptr, int64_t ms = 0) {
  FakeFunction f;
  f.name = name;
  f.returns = returns;
  f.value = std::move(value);
  f.duration_ms = ms;
  return f;
}

FakeFunction Resource(const char* name, const char* type) {
  FakeFunction f = Row(name, FakeReturn::kResource);
  f.type = type;
  return f;
}

FakeFunction ErrorFunction(const char* name, FakeErrorForm form) {
  FakeFunction f = Row(name, FakeReturn::kNull);
  f.channel = "curl";
  f.answers_error = true;
  f.error_form = form;
  return f;
}

}  // namespace

Json CurlInfo(long http_code) {
  // sizeof counts the closing zero byte of kCurlBody, so for "<html>ok</html>" size_download is 16
  // - 1 = 15.
  return Json{{"http_code", http_code},
              {"content_type", "text/html"},
              {"total_time", 0.02},
              {"size_download", sizeof(kCurlBody) - 1}};
}

std::vector<FakeModuleSpec> HttpFakes() {
  FakeFunction exec = Row("curl_exec", FakeReturn::kString, kCurlBody, kExecMs);
  exec.channel = "curl";
  std::vector<FakeFunction> rows = {
      Resource("curl_init", "curl"),
      Row("curl_setopt", FakeReturn::kBool, true),
      Row("curl_setopt_array", FakeReturn::kBool, true),
      exec,
      ErrorFunction("curl_errno", FakeErrorForm::kCode),
      ErrorFunction("curl_error", FakeErrorForm::kMessage),
      Row("curl_getinfo", FakeReturn::kArray, CurlInfo(200)),
      Row("curl_close", FakeReturn::kNull),
      Resource("curl_multi_init", "curl_multi"),
      Row("curl_multi_add_handle", FakeReturn::kLong, 0),
      Row("curl_multi_exec", FakeReturn::kLong, 0, kMultiExecMs),
      Row("curl_multi_select", FakeReturn::kLong, 1, kMultiSelectMs),
      Row("curl_multi_remove_handle", FakeReturn::kLong, 0),
      Row("curl_multi_close", FakeReturn::kNull),
  };
  return {FakeModuleSpec{"curl", std::move(rows)}};
}

void SetNextCurlHttpCode(long http_code) {
  FakeFailure answer;
  // Only the answer is set, so the call is recorded as not failed, and the default answer returns
  // after it.
  answer.answer = CurlInfo(http_code);
  FailNextFakeCall("curl_getinfo", std::move(answer));
}

}  // namespace tarvek::host
