/*
 * Turns the language side's text answers into collector packs or calls on the env. Each parser
 * that takes a body cuts short texts off its front with ShortTextReader, splits them at a
 * separator and hands the converted fields on through DispatchEnv. Broken framing ends in a Fault
 * that the caller must catch, while a number that does not parse never stops the work. Nothing is
 * kept between calls; where a ReplyOutcome is returned, it tells the caller what to count.
 */
#include "agent/intake/reply_parsers.h"

#include <memory>
#include <string_view>

#include "common/base/fault.h"
#include "common/base/format.h"
#include "common/base/strconv.h"
#include "common/io/byte_conv.h"
#include "common/lang/value/map_value.h"
#include "common/util/stringutil/stringutil.h"

namespace tarvek::agent::intake {
namespace {

constexpr int32_t kIdStackDetail = 26;
constexpr int32_t kIdModuleDependency = 101;

// The error text of a number that did not parse.
std::string NumberError(std::string_view text, ParseStatus status) {
  // Only kRange is told apart; any other failed status reads as a syntax error.
  return Sprintf("parsing %q: %s", text,
                 status == ParseStatus::kRange ? "value out of range" : "invalid syntax");
}

bool IsDotNet(int16_t app_type) { return app_type == 7 || app_type == 22; }

}  // namespace

// Each call moves offset_ past the text it returns, so calls must follow the order of the texts.
// With the body bytes 00 02 34 31 00 00 the first call returns "41" and leaves offset_ at 4, the
// second returns an empty text and leaves it at 6, and a third raises the Fault.
std::string ShortTextReader::Next() {
  // offset_ advances only after a length check, so it never passes the end and this unsigned
  // subtraction cannot wrap.
  if (body_.size() - offset_ < 2) {
    throw Fault(
        Sprintf("short text count at %d beyond the body of %d bytes", offset_, body_.size()));
  }
  const int16_t count = io::ToShort(body_.subspan(offset_), 0);
  offset_ += 2;
  // The sign is tested before the cast, since -1 as a size_t would be a huge length.
  if (count < 0 || static_cast<size_t>(count) > body_.size() - offset_) {
    throw Fault(Sprintf("short text of %d bytes at %d beyond the body of %d bytes", count,
                        offset_ - 2, body_.size()));
  }
  std::string text(AsText(body_.subspan(offset_, static_cast<size_t>(count))));
  offset_ += static_cast<size_t>(count);
  return text;
}

// All three texts are read before anything is sent, so a body cut short sends nothing.
void ParseParam(const DispatchEnv& env, const config::Config& conf, ByteView body) {
  auto pack = std::make_unique<pack::ParamPack>();
  pack->header.Time = env.clock->Now();
  ShortTextReader in(body);
  const std::string id = in.Next();
  if (const Parsed<int64_t> n = ParseInt(id, 10, 32); n.ok()) {
    pack->Id = static_cast<int32_t>(n.value);
  } else {
    env.print("KX617", NumberError(id, n.status));
  }
  const std::string response = in.Next();
  if (const Parsed<int64_t> n = ParseInt(response, 10, 64); n.ok()) {
    pack->Response = n.value;
  } else {
    env.print("KX618", NumberError(response, n.status));
  }
  const std::vector<std::string> items = stringutil::Split(in.Next(), ", ");
  // The items go out uncut here, and the pack made above is freed unsent.
  if (pack->Id == kIdModuleDependency && IsDotNet(conf.AppType)) {
    env.send_module_dependency(items);
    return;
  }
  // The map has to be filled before the move below gives the pack away.
  ParseMapValue(env, *pack, items);
  env.send(std::move(pack));
}

void ParseMapValue(const DispatchEnv& env, pack::ParamPack& pack,
                   const std::vector<std::string>& items) {
  if (pack.Id == kIdStackDetail) {
    if (items.size() < 3) {
      throw Fault(Sprintf("stack detail answer of %d items, 3 needed", items.size()));
    }
    // Item 0 is not read. An id that does not parse becomes 0, and the lookup is still made with
    // it.
    const int64_t txid = ParseInt(items[1], 10, 64).Or(0);
    std::shared_ptr<value::MapValue> detail;
    if (env.active.get_current_stack_detail) {
      detail = env.active.get_current_stack_detail(txid, items[2]);
    }
    // The key is put even when the lookup is not set or finds nothing, so "detail" then holds an
    // empty map.
    pack.Put("detail", detail != nullptr ? detail : value::NewMapValue());
  } else if (pack.Id == kIdModuleDependency) {
    auto modules = value::NewMapValue();
    for (const std::string& item : items) {
      const std::vector<std::string> words = stringutil::Split(item, " ");
      if (words.size() < 2) throw Fault(Sprintf("module item %q without a version", item));
      // Words after the second are left out: "core 1.2 beta" puts "core" with "1.2".
      modules->PutString(words[0], words[1]);
    }
    pack.Put("module", modules);
  }
}

ReplyOutcome ParseActiveStack(const DispatchEnv& env, ByteView body) {
  // Tested before the body is read, so without the call even a malformed body raises no Fault.
  if (!env.active.send_active_stack) return ReplyOutcome::kUnhandled;
  const std::vector<std::string> items = stringutil::Split(ShortTextReader(body).Next(), ", ");
  if (items.size() < 3) {
    throw Fault(Sprintf("active stack answer of %d items, 3 needed", items.size()));
  }
  const Parsed<int64_t> txid = ParseInt(items[1], 10, 64);
  if (!txid.ok()) env.print("KX665", NumberError(items[1], txid.status));
  env.active.send_active_stack(txid.Or(0), items[2]);
  return ReplyOutcome::kHandled;
}

ReplyOutcome ParseActiveStats(const DispatchEnv& env, ByteView body) {
  const std::vector<std::string> items = stringutil::Split(ShortTextReader(body).Next(), ",");
  // Exactly five items also keep items[i] below in range, as long as ActiveStats has no more than
  // five elements.
  if (items.size() != 5) return ReplyOutcome::kIgnored;
  activestats::ActiveStats stats{};
  for (size_t i = 0; i < stats.size(); ++i) {
    const int64_t n = ParseInt(items[i], 10, 32).Or(0);
    // The value wraps rather than clamps: 70000 becomes 4464, 40000 becomes -25536, and -1 stays
    // -1.
    stats[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(n) & 0xffff));
  }
  if (env.offer_active_stats(stats)) return ReplyOutcome::kHandled;
  env.print("KX640 active stats channel full", "");
  return ReplyOutcome::kDropped;
}

ReplyOutcome ParseDBConnPool(const DispatchEnv& env, ByteView body) {
  if (!env.active.add_db_conn_pool) return ReplyOutcome::kUnhandled;
  const std::vector<std::string> items = stringutil::Split(ShortTextReader(body).Next(), ",");
  for (const std::string& item : items) {
    const std::vector<std::string> fields = stringutil::Split(item, "|");
    // One malformed item does not cost the others; a text with no usable item at all still counts
    // as handled.
    if (fields.size() != 4) continue;
    // A syntax error gives 0, a range error the nearest 32-bit bound.
    const auto number = [](const std::string& text) {
      return static_cast<int32_t>(ParseInt(text, 10, 32).value);
    };
    env.active.add_db_conn_pool(number(fields[0]), fields[1], number(fields[2]), number(fields[3]));
  }
  return ReplyOutcome::kHandled;
}

}  // namespace tarvek::agent::intake
