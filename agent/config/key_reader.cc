/*
 * Turns the text of one configuration key into a typed value, list or set. Each typed reader calls
 * GetValue, which wraps ReadValue, where environment and file are weighed against each other; the
 * text is then parsed, and an empty or refused one falls back to the caller's default. Number
 * readers pass through NumberOf, so the Get forms are just the value of the matching Read form.
 * List and set readers cut the text, trim the pieces and leave out those they cannot use.
 * FilterPrefix alone goes straight to the table and skips the environment.
 */
#include "agent/config/key_reader.h"

#include <cstdio>
#include <exception>

#include "common/base/env.h"
#include "common/base/no_destructor.h"
#include "common/base/strconv.h"
#include "common/base/unicode.h"
#include "common/util/hash/hash.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::config {
namespace {

constexpr std::string_view kTarvekPrefix = "tarvek.";
constexpr std::string_view kVelkarunePrefix = "velkarune.";

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::vector<std::string> CutTrimmed(std::string_view text, std::string_view delimiters) {
  std::vector<std::string> pieces = stringutil::Tokenizer(text, delimiters);
  for (std::string& piece : pieces) piece = Trimmed(piece);
  return pieces;
}

// The parse of `text` as T, or `def` for an empty text or a refused one.
template <typename T, typename P>
NumberValue<T> NumberOf(std::string text, T def, const Parsed<P>& parsed) {
  NumberValue<T> out{def, std::move(text), ParseStatus::kOk};
  // An empty text leaves here with status kOk, so a key that is not set counts as defaulted and
  // not as refused, whatever the parser said about the empty text.
  if (out.text.empty()) return out;
  out.status = parsed.status;
  if (parsed.ok()) out.value = static_cast<T>(parsed.value);
  return out;
}

}  // namespace

const std::map<std::string, std::string>& EnvKeys() {
  // The map is built once, on the first call, and its destructor is never run, so the returned
  // reference stays valid even while other static objects are being destroyed at exit.
  static const NoDestructor<std::map<std::string, std::string>> keys(
      std::map<std::string, std::string>{
          {"accesskey", "TARVEK_ACCESSKEY"},
          {"license", "TARVEK_LICENSE"},
          {"object_name", "TARVEK_OBJECT_NAME"},
          {"tarvek.name", "TARVEK_NAME"},
          {"tarvek.oname", "TARVEK_ONAME"},
          {"tarvek.okind", "TARVEK_OKIND"},
          {"tarvek.onode", "TARVEK_ONODE"},
          {"tarvek.server.host", "TARVEK_SERVER_HOST"},
          {"tarvek.server.port", "TARVEK_SERVER_PORT"},
          {"net_ipc_port", "TARVEK_NET_IPC_PORT"},
          {"net_udp_port", "TARVEK_NET_UDP_PORT"},
          {"otel_grpc_server_port", "TARVEK_OTEL_GRPC_SERVER_PORT"},
          {"use_env_first", "TARVEK_USE_ENV_FIRST"},
      });
  return *keys;
}

std::string FileKey(std::string_view key, int32_t app_type) {
  // The test for the prefix keeps it from being put on twice: for type 4 "license" becomes
  // "tarvek.license" and "tarvek.oname" stays. For type 21 "tarvek.oname" does get a prefix and
  // becomes "velkarune.tarvek.oname".
  if (app_type == 4 && !key.starts_with(kTarvekPrefix)) {
    return std::string(kTarvekPrefix) + std::string(key);
  }
  if (app_type == 21 && !key.starts_with(kVelkarunePrefix)) {
    return std::string(kVelkarunePrefix) + std::string(key);
  }
  return std::string(key);
}

KeyReader::KeyReader(std::shared_ptr<const Properties> table, bool use_env_first, int32_t app_type,
                     ConfigLog& log)
    : table_(std::move(table)), use_env_first_(use_env_first), app_type_(app_type), log_(&log) {}

std::string KeyReader::ReadValue(const std::string& key) const {
  std::string env = GetEnv(key);
  if (env.empty()) {
    const auto& aliases = EnvKeys();
    if (const auto it = aliases.find(key); it != aliases.end()) env = Trimmed(GetEnv(it->second));
  }
  // The value is returned as it stands here, so a variable named like the key that holds just
  // blanks counts as set and wins over the file.
  if (use_env_first_ && !env.empty()) return env;
  if (table_) {
    // Finding the key is what counts, not its value: an empty "license=" line in the file hides
    // TARVEK_LICENSE unless use_env_first is on.
    if (std::optional<std::string> value = table_->Get(FileKey(key, app_type_))) {
      return Trimmed(*value);
    }
  }
  return Trimmed(env);
}

std::string KeyReader::GetValue(const std::string& key) const {
  try {
    // A standard exception thrown while reading ends here as an empty text, which the typed
    // readers then turn into their default, so one bad key does not stop the reading of the
    // others.
    return ReadValue(key);
  } catch (const std::exception& failure) {
    std::printf("getvalue recover %s, \n", failure.what());
    return std::string();
  }
}

bool KeyReader::GetBoolean(const std::string& key, bool def) const {
  return ReadBoolean(key, def).value;
}

NumberValue<bool> KeyReader::ReadBoolean(const std::string& key, bool def) const {
  std::string v = GetValue(key);
  // The parse has to come before the text is moved into NumberOf; the other way round it would see
  // a moved-from string. The number readers below keep the same order.
  const Parsed<bool> parsed = ParseBool(v);
  return NumberOf(std::move(v), def, parsed);
}

int32_t KeyReader::GetInt(const std::string& key, int32_t def) const {
  return ReadInt(key, def).value;
}

int64_t KeyReader::GetLong(const std::string& key, int64_t def) const {
  return ReadLong(key, def).value;
}

float KeyReader::GetFloat(const std::string& key, float def) const {
  return ReadFloat(key, def).value;
}

NumberValue<int32_t> KeyReader::ReadInt(const std::string& key, int32_t def) const {
  std::string v = GetValue(key);
  // The bit size of 32 makes the parser refuse what would not fit, so the narrowing cast in
  // NumberOf loses nothing: 2147483648 gives the default here, while ReadLong accepts it.
  const Parsed<int64_t> parsed = ParseInt(v, 10, 32);
  return NumberOf(std::move(v), def, parsed);
}

NumberValue<int64_t> KeyReader::ReadLong(const std::string& key, int64_t def) const {
  std::string v = GetValue(key);
  const Parsed<int64_t> parsed = ParseInt(v, 10, 64);
  return NumberOf(std::move(v), def, parsed);
}

NumberValue<float> KeyReader::ReadFloat(const std::string& key, float def) const {
  std::string v = GetValue(key);
  const Parsed<double> parsed = ParseFloat(v, 32);
  return NumberOf(std::move(v), def, parsed);
}

std::vector<std::string> KeyReader::GetStringArray(const std::string& key,
                                                   std::string_view delimiters) const {
  const std::string v = GetValue(key);
  if (v.empty()) return {};
  return CutTrimmed(v, delimiters);
}

std::vector<std::string> KeyReader::GetStringArrayDef(const std::string& key,
                                                      std::string_view delimiters,
                                                      std::string_view def) const {
  const std::string v = GetValue(key);
  // The view points into v or at the caller's default, so v must stay alive until CutTrimmed has
  // copied the pieces into strings of their own.
  const std::string_view text = v.empty() ? def : std::string_view(v);
  if (text.empty()) return {};
  return CutTrimmed(text, delimiters);
}

std::shared_ptr<hmap::IntSet> KeyReader::GetIntSet(const std::string& key, std::string_view def,
                                                   std::string_view delimiters) const {
  auto set = hmap::NewIntSet();
  const std::string v = GetValue(key);
  for (const std::string& piece : CutTrimmed(v.empty() ? def : std::string_view(v), delimiters)) {
    const Parsed<int64_t> n = ParseInt(piece, 10, 32);
    // A piece that is no 32-bit decimal is skipped without a log line: "404, x, 500" gives the set
    // of 404 and 500. The default is used for an empty value alone, not when no piece parses.
    if (n.ok()) set->Put(static_cast<int32_t>(n.value));
  }
  return set;
}

std::shared_ptr<hmap::IntSet> KeyReader::GetStringHashCodeSet(const std::string& key,
                                                              std::string_view def,
                                                              std::string_view delimiters) const {
  auto set = hmap::NewIntSet();
  const std::string v = GetValue(key);
  for (const std::string& piece : CutTrimmed(v.empty() ? def : std::string_view(v), delimiters)) {
    if (!piece.empty()) set->Put(static_cast<int32_t>(stringutil::HashCode(piece)));
  }
  return set;
}

std::shared_ptr<hmap::IntSet> KeyReader::ToHashSet(const std::string& key,
                                                   std::string_view def) const {
  auto set = hmap::NewIntSet();
  const std::string v = GetValue(key);
  for (const std::string& piece : stringutil::Split(v.empty() ? def : std::string_view(v), ",")) {
    // The try block sits inside the loop, so a piece that throws is logged and left out while the
    // pieces after it are still added.
    try {
      const std::string item = Trimmed(piece);
      if (!item.empty()) set->Put(hash::HashStr(item));
    } catch (const std::exception& failure) {
      log_->Infoln("KX21905", Join(" Recover ", failure.what()));
    }
  }
  return set;
}

std::shared_ptr<hmap::StringSet> KeyReader::ToStringSet(const std::string& key,
                                                        std::string_view def) const {
  auto set = hmap::NewStringSet();
  const std::string v = GetValue(key);
  for (const std::string& piece : stringutil::Split(v.empty() ? def : std::string_view(v), ",")) {
    try {
      const std::string item = Trimmed(piece);
      if (!item.empty()) set->Put(std::string_view(item));
    } catch (const std::exception& failure) {
      log_->Infoln("KX21906", Join(" Recover ", failure.what()));
    }
  }
  return set;
}

std::map<std::string, std::string> KeyReader::FilterPrefix(std::string_view prefix) const {
  if (!table_) return {};
  // The prefix is treated like a key, so for type 4 "watchlog." looks for names that begin with
  // "tarvek.watchlog.", and the names returned keep that application prefix.
  return table_->FilterPrefix(FileKey(prefix, app_type_));
}

std::string CutOut(std::string_view text, std::string_view separator) {
  if (text.empty()) return std::string();
  const size_t at = text.rfind(separator);
  // Position 0 is treated like no match, since nothing stands before the separator: with "." as
  // separator "a.b.c" gives "a.b", and both ".a" and "abc" give an empty text.
  if (at == std::string_view::npos || at == 0) return std::string();
  return std::string(text.substr(0, at));
}

}  // namespace tarvek::agent::config
