// The extension's trace headers under random incoming headers, settings and access keys. For every
// input: the project code equals the agent's reading of the key (0 for a key it refuses); the rate
// ends within 0 to 100; an incoming trace id is kept only in its standard form; every outgoing
// traceparent is in the standard form, every outgoing value is one header line without a line
// break, and the agent's reader gets back the numbers the caller value carries; the request ends
// with no request memory left.
#include <fuzzer/FuzzedDataProvider.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/lang/license/license.h"
#include "common/base/fault.h"
#include "common/base/no_destructor.h"
#include "common/util/hash/hash.h"
#include "common/util/hexa32/hexa32.h"
#include "engine/runtime.h"
#include "php.h"
#include "php_tarvek.h"
#include "tarvek_mtrace.h"
#include "tests/extension/writer_engine.h"

namespace {

using namespace tarvek;

struct World {
  World() {
    writer_testing::WriterEngine::UseWriterGlobals();
    engine.Attach();
    engine::TakeOutput();
  }
  writer_testing::WriterEngine engine;
};

World& TheWorld() {
  static NoDestructor<World> world;
  return *world;
}

zend_tarvek_globals& G() { return *tarvek_globals_ptr(); }

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool IsLowerHex(const std::string& s, size_t at, size_t n) {
  for (size_t i = at; i < at + n; ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// 00-<32 hex>-<16 hex>-01 with neither id all zero.
bool IsOutgoingTraceparent(const std::string& s) {
  return s.size() == 55 && s.compare(0, 3, "00-") == 0 && IsLowerHex(s, 3, 32) && s[35] == '-' &&
         IsLowerHex(s, 36, 16) && s.compare(52, 3, "-01") == 0 &&
         s.substr(3, 32) != std::string(32, '0') && s.substr(36, 16) != std::string(16, '0');
}

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t begin = 0;
  for (size_t at = s.find(','); at != std::string::npos; at = s.find(',', begin)) {
    out.push_back(s.substr(begin, at - begin));
    begin = at + 1;
  }
  out.push_back(s.substr(begin));
  return out;
}

// A header text: random bytes, or a traceparent in the standard form with a few bytes changed.
std::string HeaderText(FuzzedDataProvider& in, bool traceparent_like) {
  if (traceparent_like && in.ConsumeBool()) {
    std::string text = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
    const int edits = in.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < edits; ++i) {
      const size_t at = in.ConsumeIntegralInRange<size_t>(0, text.size() - 1);
      text[at] = in.ConsumeIntegral<char>();
    }
    if (in.ConsumeBool()) text += in.ConsumeRandomLengthString(64);
    return text;
  }
  return in.ConsumeRandomLengthString(200);
}

std::optional<int64_t> AgentPcode(const std::string& key) {
  try {
    return agent::license::Parse(key).pcode;
  } catch (const Fault&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TheWorld();
  FuzzedDataProvider in(data, size);

  struct Header {
    const char* key;  // server-array key of the header name below
    const char* name;
    std::optional<std::string> text;
  };
  Header headers[] = {{"HTTP_TRACEPARENT", "traceparent", std::nullopt},
                      {"HTTP_X_TVEK_MST", "x-tvek-mst", std::nullopt},
                      {"HTTP_X_TVEK_SP1", "x-tvek-sp1", std::nullopt},
                      {"HTTP_X_TVEK_PO", "x-tvek-po", std::nullopt}};
  for (size_t i = 0; i < 4; ++i) {
    if (in.ConsumeBool()) headers[i].text = HeaderText(in, i == 0);
  }
  // A setting is a C text: the key ends at its first NUL for both readers.
  const std::string key = in.ConsumeRandomLengthString(160).c_str();
  const std::optional<std::string> uri =
      in.ConsumeBool() ? std::optional<std::string>(in.ConsumeRandomLengthString(64))
                       : std::nullopt;

  engine::RequestData request;
  request.populate = [&headers] {
    zval* server = nullptr;
    MAKE_STD_ZVAL(server);
    array_init(server);
    for (const Header& h : headers) {
      if (h.text) {
        add_assoc_stringl(server, h.key, const_cast<char*>(h.text->data()),
                          static_cast<uint>(h.text->size()), 1);
      }
    }
    PG(http_globals)[TRACK_VARS_SERVER] = server;
  };
  Check(engine::RequestStartup(request) == SUCCESS);

  zend_tarvek_globals& g = G();
  memset(&g.tarvek_req, 0, sizeof(g.tarvek_req));
  g.enabled = 1;
  g.mtrace_enabled = 1;
  g.stat_mtrace_enabled = 1;
  g.mtrace_traceparent_key = const_cast<char*>(headers[0].name);
  g.mtrace_caller_key = const_cast<char*>(headers[1].name);
  g.mtrace_spec_key1 = const_cast<char*>(headers[2].name);
  g.mtrace_poid_key = const_cast<char*>(headers[3].name);
  g.mtrace_spec = in.ConsumeBool() ? const_cast<char*>("ver1.0") : nullptr;
  g.mtrace_rate = in.ConsumeIntegral<int32_t>();
  g.okind = in.ConsumeIntegral<int32_t>();
  g.oid = in.ConsumeIntegral<int32_t>();
  g.tarvek_req.iid = in.ConsumeIntegralInRange<int64_t>(1, INT64_MAX);
  if (uri) g.tarvek_req.uri = estrndup(uri->data(), static_cast<zend_uint>(uri->size()));

  // The project code: exactly the agent's, or 0.
  g.pcode = tarvek_get_pcode(key.c_str());
  Check(g.pcode == AgentPcode(key).value_or(0));

  tarvek_mtrace_ctor();
  const tarvek_mtrace& m = g.tarvek_req.mtrace;
  Check(g.mtrace_rate >= 0 && g.mtrace_rate <= 100);
  if (m.mcaller_trace_id != nullptr) {
    const std::string trace_id = m.mcaller_trace_id;
    Check(trace_id.size() == 32 && IsLowerHex(trace_id, 0, 32));
    Check(headers[0].text && headers[0].text->substr(3, 32) == trace_id);
  }

  const int updates = in.ConsumeIntegralInRange<int>(0, 3);
  for (int u = 0; u < updates; ++u) {
    tarvek_mtrace_update();
    Check(m.step_id > 0);
    if (m.mtid != 0) {
      Check(m.traceparent_key != nullptr && IsOutgoingTraceparent(m.traceparent_key));
      const std::vector<std::string> fields = SplitComma(m.caller_key);
      Check(fields.size() == 4);
      Check(hexa32::ToLong32(fields[0]) == m.mtid);
      Check(hexa32::ToLong32(fields[2]) == g.tarvek_req.iid);
      Check(hexa32::ToLong32(fields[3]) == m.step_id);
    } else {
      Check(m.traceparent_key == nullptr && m.caller_key == nullptr);
    }
    const std::string spec = std::string(g.mtrace_spec != nullptr ? g.mtrace_spec : "") + "," +
                             std::to_string(hash::HashStr(uri ? uri->c_str() : ""));
    Check(m.spec_key != nullptr && spec == m.spec_key);
    Check(m.poid_key != nullptr && std::string(m.poid_key) == hexa32::ToString32(g.pcode) + "," +
                                                                  hexa32::ToString32(g.okind) +
                                                                  "," + hexa32::ToString32(g.oid));
    zval* lines = nullptr;
    MAKE_STD_ZVAL(lines);
    array_init(lines);
    tarvek_mtrace_add_array(lines);
    Check(zend_hash_num_elements(Z_ARRVAL_P(lines)) == (m.mtid != 0 ? 4 : 2));
    for (const char* line :
         {m.header_str_traceparent, m.header_str_caller, m.header_str_spec, m.header_str_poid}) {
      if (line != nullptr) Check(strpbrk(line, "\r\n") == nullptr);
    }
    zval_ptr_dtor(&lines);
  }

  tarvek_mtrace_dtor();
  if (g.tarvek_req.uri != nullptr) efree(g.tarvek_req.uri);
  g.tarvek_req.uri = nullptr;
  engine::RequestShutdown();
  for (const engine::OutputRecord& r : engine::TakeOutput()) {
    if (r.kind == engine::OutputKind::kLeak) Check(r.leaked_blocks == 0);
  }
  return 0;
}
