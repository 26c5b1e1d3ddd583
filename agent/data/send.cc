/*
 * Stamps packs and routes them to the target currently in place. The entry points that stamp load
 * target_ once and go through Deliver, which reads configuration and identity, stamps the header,
 * applies the entry point's own finishing step, and lets RouteFor choose level and flag. Family is
 * what tells the entry points apart there. Whether the target queued the pack comes back as a bool
 * that Count turns into the drop counter. QueuePack bypasses all of this except the count, for
 * callers that stamp and route themselves.
 */
#include "agent/data/send.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <utility>

#include "common/base/check.h"
#include "common/lang/pack/counter_pack1.h"
#include "common/lang/pack/event_pack.h"
#include "common/lang/pack/stat_general_pack.h"
#include "common/lang/pack/stat_user_agent_pack.h"
#include "common/lang/pack/tag_count_pack.h"
#include "common/lang/pack/text_pack.h"

namespace tarvek::agent::data {
namespace {

// How an entry point maps encrypt_level to level and flag.
enum class Family {
  kPlain,    // Send, SendFlush, SendTagCount
  kProfile,  // SendProfile
  kText,     // Sent, SendEvent
  kHide,     // SendHide, SendHideFlush
  kSecure,   // SendSecureFlush
};

struct Route {
  QueueLevel level;
  net::SecurityFlag flag;
};

// Only 1 and 2 are special values; 0, a negative number or 7 all take the ciphered branch.
Route RouteFor(Family family, int32_t encrypt_level) {
  using net::SecurityFlag;
  constexpr QueueLevel kHigh = QueueLevel::kHigh;
  constexpr QueueLevel kLow = QueueLevel::kLow;
  const bool one = encrypt_level == 1;
  const bool two = encrypt_level == 2;
  // Plain at encrypt_level 1, hidden at 2, ciphered otherwise.
  const SecurityFlag graded = one   ? SecurityFlag::kPlain
                              : two ? SecurityFlag::kHide
                                    : SecurityFlag::kCipher;
  switch (family) {
    case Family::kPlain:
      return {kHigh, graded};
    case Family::kProfile:
      return {kLow, graded};
    case Family::kText:
      return {kHigh, one ? SecurityFlag::kHide : SecurityFlag::kCipher};
    case Family::kHide:
      // The queue level changes together with the flag here, unlike in the families above. Level 2
      // is what separates this family from kSecure: hidden on high here, ciphered on low there.
      return (one || two) ? Route{kHigh, SecurityFlag::kHide} : Route{kLow, SecurityFlag::kCipher};
    case Family::kSecure:
      return one ? Route{kHigh, SecurityFlag::kHide} : Route{kLow, SecurityFlag::kCipher};
  }
  // Reached only by a value outside the enumeration, which then gets the ciphered flag on the low
  // level.
  return {kLow, SecurityFlag::kCipher};
}

// `target` as a Sender holds it: every member set, or none for DroppingSendTarget().
std::shared_ptr<const SendTarget> Checked(SendTarget target) {
  // Counting tells the two allowed forms, empty and complete, from a half-filled target: one with
  // just a queue and a clock gives 2 and fails the CHECK. A member added to SendTarget must be
  // counted here and in the 5 below.
  const int set = (target.queue ? 1 : 0) + (target.identity ? 1 : 0) + (target.config ? 1 : 0) +
                  (target.clock != nullptr ? 1 : 0) + (target.last_connected ? 1 : 0);
  CHECK(set == 0 || set == 5) << "a send target with " << set << " of its 5 members set";
  return std::make_shared<const SendTarget>(set == 0 ? DroppingSendTarget() : std::move(target));
}

void Stamp(pack::Pack& pack, const secure::MasterState& id, const config::Config& conf) {
  pack.SetOID(id.OID);
  pack.SetPCODE(id.PCODE);
  pack.SetOKIND(conf.OKIND);
  pack.SetONODE(conf.ONODE);
}

// Stamps, lets `extra` finish the pack, and queues it by the family's route; false when the
// target dropped it.
template <typename Extra>
bool Deliver(const std::shared_ptr<const SendTarget>& target, Family family, pack::PackPtr pack,
             bool flush, Extra&& extra) {
  // A null pack reports true so that Count does not take it for a drop.
  if (!pack) return true;
  // Both records are held for the whole call, so the stamp, the finishing step and the route agree
  // even when a reload happens meanwhile.
  const auto conf = target->config();
  const auto id = target->identity();
  Stamp(*pack, *id, *conf);
  // Must come after the stamp and before the queue call, which gives the pack away.
  extra(*pack, *id, *conf, *target->clock);
  const Route route = RouteFor(family, conf->EncryptLevel);
  return target->queue(route.level, route.flag, std::move(pack), flush);
}

bool Deliver(const std::shared_ptr<const SendTarget>& target, Family family, pack::PackPtr pack,
             bool flush) {
  return Deliver(
      target, family, std::move(pack), flush,
      [](pack::Pack&, const secure::MasterState&, const config::Config&, dateutil::Clock&) {});
}

bool FlushOf(const pack::PackPtr& pack) {
  return pack && IsFlushByPack(static_cast<uint16_t>(pack->GetPackType()));
}

}  // namespace

// Pack types are signed 16-bit values, so the code is cast back before the comparison: 0x8001
// becomes -32767. FlushOf makes the opposite cast, and the pair preserves the type.
bool IsFlushByPack(uint16_t code) {
  // StatGeneralPack::kType is the five-minute statistics; the one-minute code does not flush.
  constexpr int16_t kFlushTypes[] = {
      pack::CounterPack1::kType,      pack::TextPack::kType,  pack::StatGeneralPack::kType,
      pack::StatUserAgentPack::kType, pack::EventPack::kType, pack::TagCountPack::kType,
  };
  return std::ranges::find(kFlushTypes, static_cast<int16_t>(code)) != std::end(kFlushTypes);
}

Sender::Sender(SendTarget target) : target_(Checked(std::move(target))) {}

void Sender::Send(pack::PackPtr pack) {
  // Computed in a statement of its own: within the call below, the move of the pack could be
  // evaluated first and leave a null pointer to inspect.
  const bool flush = FlushOf(pack);
  Count(Deliver(target_.load(), Family::kPlain, std::move(pack), flush));
}

void Sender::SendFlush(pack::PackPtr pack, bool flush) {
  Count(Deliver(target_.load(), Family::kPlain, std::move(pack), flush));
}

void Sender::SendProfile(pack::PackPtr pack) {
  Count(Deliver(target_.load(), Family::kProfile, std::move(pack), false));
}

// The tag values come from the same identity and configuration records as the header, so names and
// ids belong together.
void Sender::SendTagCount(pack::PackPtr pack, bool flush) {
  Count(Deliver(target_.load(), Family::kPlain, std::move(pack), flush,
                [](pack::Pack& p, const secure::MasterState& id, const config::Config& conf,
                   dateutil::Clock&) {
                  auto* tc = dynamic_cast<pack::TagCountPack*>(&p);
                  if (!tc) return;
                  tc->PutTag("oname", id.ONAME);
                  tc->PutTag("okindName", conf.OKIND_NAME);
                  tc->PutTag("onodeName", conf.ONODE_NAME);
                }));
}

void Sender::Sent(pack::PackPtr pack) {
  Count(Deliver(target_.load(), Family::kText, std::move(pack), true,
                [](pack::Pack& p, const secure::MasterState&, const config::Config&,
                   dateutil::Clock& clock) { p.SetTime(clock.Now()); }));
}

void Sender::SendEvent(pack::PackPtr pack) {
  Count(Deliver(
      target_.load(), Family::kText, std::move(pack), true,
      [](pack::Pack& p, const secure::MasterState&, const config::Config&, dateutil::Clock& clock) {
        p.SetTime(clock.Now());
        if (auto* ev = dynamic_cast<pack::EventPack*>(&p)) ev->SetUuid();
      }));
}

void Sender::SendHide(pack::PackPtr pack) {
  const bool flush = FlushOf(pack);
  Count(Deliver(target_.load(), Family::kHide, std::move(pack), flush));
}

void Sender::SendHideFlush(pack::PackPtr pack, bool flush) {
  Count(Deliver(target_.load(), Family::kHide, std::move(pack), flush));
}

void Sender::SendSecureFlush(pack::PackPtr pack, bool flush) {
  Count(Deliver(target_.load(), Family::kSecure, std::move(pack), flush));
}

// The old target is copied out, not moved, because calls still running may share it; it is freed
// when the last of them lets go of its reference.
SendTarget Sender::SetTarget(SendTarget target) {
  return *target_.exchange(Checked(std::move(target)));
}

void Sender::StampIdentity(pack::Pack& pack) {
  const auto target = target_.load();
  // The returned pointers are temporaries that live until the end of this statement, which covers
  // the whole Stamp call.
  Stamp(pack, *target->identity(), *target->config());
}

int64_t Sender::LastConnectedTime() { return target_.load()->last_connected(); }

void Sender::QueuePack(QueueLevel level, net::SecurityFlag flag, pack::PackPtr pack, bool flush) {
  // Returns before Count, so a null pack is not a drop here either.
  if (!pack) return;
  Count(target_.load()->queue(level, flag, std::move(pack), flush));
}

void Sender::Count(bool queued) {
  // Relaxed order is enough, since the counter guards no other data.
  if (!queued) dropped_.fetch_add(1, std::memory_order_relaxed);
}

// The identity and configuration lambdas return shared empty records, not null, because Deliver
// dereferences both results unchecked. The queue's false makes each pack given to this target
// count as dropped.
SendTarget DroppingSendTarget() {
  SendTarget t;
  t.queue = [](QueueLevel, net::SecurityFlag, pack::PackPtr, bool) { return false; };
  t.last_connected = [] { return int64_t{0}; };
  t.identity = [identity = std::make_shared<const secure::MasterState>()] { return identity; };
  t.config = [conf = std::make_shared<const config::Config>()] { return conf; };
  t.clock = &dateutil::SystemClock();
  return t;
}

// Building on the dropping target keeps all five members set, as Checked demands, provided
// `config` is not empty.
SendTarget ProcessSendTarget(config::ConfigFn config, const secure::SecurityMaster& master) {
  SendTarget t = DroppingSendTarget();
  t.identity = [&master] { return master.Get(); };
  t.config = std::move(config);
  return t;
}

}  // namespace tarvek::agent::data
