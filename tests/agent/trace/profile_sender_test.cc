/*
 * Runs ProfileSender against a fixture environment and a real profile queue, and checks which
 * finished contexts become a ProfilePack and what is counted for them. In most tests a context is
 * taken from the pool, put on the queue and handled by one Turn on the test thread; the results
 * are then read from the captured packs, the statistics tables, the offered texts and the log
 * lines. Counting and sending are separate decisions, so many tests check both. Contexts must
 * return to the pool on each path, including overflow, static content and exceptions, which weak
 * pointers and the pool size make visible. The last tests cover SQL text resets, shutdown and
 * concurrent use.
 */
#include "agent/trace/profile_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/data/data_text.h"
#include "agent/trace/profile_queue.h"
#include "common/lang/step/message_step.h"
#include "common/lang/step/step_list.h"
#include "common/util/hash/hash.h"
#include "common/util/urlutil/url.h"
#include "tests/agent/trace/trace_env_fixture.h"

namespace tarvek::agent::trace {
namespace {

using testing::TraceEnvFixture;

constexpr int64_t kHour = 3'600'000;

// Compares whole lines, so the caller must give the complete text, including any number at its
// end.
int CountLines(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// A sender over the fixture's env and a real profile queue; turns run on the test thread.
struct SenderFixture {
  // The config change reaches the env fixture first, before the queue and the sender are built
  // from its env, so settings such as the queue size are in place in time.
  explicit SenderFixture(const std::function<void(config::Config&)>& change = nullptr)
      : f(change) {}

  // A context of `service` that took `elapsed` ms and ended now.
  TraceContextPtr Ctx(int32_t service, int32_t elapsed) {
    TraceContextPtr c = f.pool->Take();
    // A fresh number for each context, set as both Txid and ProfileSeq; a test that must tell the
    // two apart overwrites one of them.
    c->Txid = c->ProfileSeq = ++seq;
    c->ServiceHash = service;
    c->Elapsed = elapsed;
    c->EndTime = f.clock.Now();
    // Derived from the end, so that the two times agree with Elapsed.
    c->StartTime = c->EndTime - elapsed;
    return c;
  }

  // Puts the context on the queue and runs one turn: the profile handed on, or null.
  std::shared_ptr<pack::ProfilePack> Run(TraceContextPtr c) {
    // The count before and after tells whether this turn handed a pack to the batcher. The queue
    // should be empty on entry: a turn takes one context, so with an older one waiting the result
    // would belong to that one.
    const size_t before = Handed().size();
    queue->PutForce(std::move(c));
    sender.Turn();
    const std::vector<std::shared_ptr<pack::Pack>> after = Handed();
    if (after.size() == before) return nullptr;
    return std::dynamic_pointer_cast<pack::ProfilePack>(after.back());
  }

  std::vector<std::shared_ptr<pack::Pack>> Handed() const { return f.Zipped(); }
  std::shared_ptr<service::TransactionRec> Tx(int32_t service) {
    // The lookup makes a missing record, so a count of 0 can be read for a service not seen
    // before. It returns null when the table is full and the service is not in it.
    return f.stat_tranx.GetService(service);
  }

  // The order of these members matters: the queue is built from the env in f, and the sender from
  // both, so they are also destroyed before what they refer to.
  TraceEnvFixture f;
  std::unique_ptr<ProfileQueue> queue = NewProfileQueue(f.env);
  ProfileSender sender{f.env, *queue};
  int64_t seq = 0;
};

// The first profile of a service goes out however fast it was; after that the Profiled mark on its
// record makes fast ones stay behind. The second context is therefore counted but not sent.
TEST(ProfileSenderTest, SendsAServiceFirstFastProfileAndCountsEveryTransaction) {
  SenderFixture s;
  std::shared_ptr<pack::ProfilePack> first = s.Run(s.Ctx(7, 10));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Transaction.Service, 7);
  EXPECT_EQ(s.Run(s.Ctx(7, 20)), nullptr);

  std::shared_ptr<service::TransactionRec> tx = s.Tx(7);
  EXPECT_TRUE(tx->Profiled);
  EXPECT_EQ(tx->Count, 2);
  EXPECT_EQ(tx->TimeSum, 30);
  EXPECT_EQ(tx->TimeMin, 10);
  EXPECT_EQ(tx->TimeMax, 20);
  // The field holds the sum of the squares, not a deviation: 100 + 400 = 500 for 10 ms and 20 ms.
  EXPECT_EQ(tx->TimeStd, 10 * 10 + 20 * 20);
  EXPECT_EQ(tx->ApdexSatisfied, 2);
  // Another service still has its first profile to send.
  EXPECT_NE(s.Run(s.Ctx(8, 10)), nullptr);
}

TEST(ProfileSenderTest, SendsALaterProfileOnlyWhenSlowFailedTracedOrSampled) {
  struct Case {
    const char* name;
    int32_t elapsed;
    std::function<void(TraceContext&)> mark;
    bool sent;
  };
  // The base time is inclusive: 500 ms is sent and 499 ms is not. The other cases stay at 499 ms,
  // so that the mark alone explains the sending.
  const std::vector<Case> cases = {
      {"at the base time", 500, nullptr, true},
      {"below it", 499, nullptr, false},
      {"with an error", 499, [](TraceContext& c) { c.Error = 42; }, true},
      {"in a multi-service trace", 499, [](TraceContext& c) { c.Mtid = 9; }, true},
      {"with active samples", 499, [](TraceContext& c) { c.ProfileActive = 1; }, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SenderFixture s;
    // Uses up the rule that a service's first profile is sent; without it each case would pass
    // through, whatever its values. The fresh fixture per case keeps the records apart.
    ASSERT_NE(s.Run(s.Ctx(7, 1)), nullptr);
    TraceContextPtr c = s.Ctx(7, k.elapsed);
    // Calling an empty std::function throws, and the first two cases have none.
    if (k.mark) k.mark(*c);
    EXPECT_EQ(s.Run(std::move(c)) != nullptr, k.sent);
    // Both contexts are counted, also where the second was held back.
    EXPECT_EQ(s.Tx(7)->Count, 2);
  }
}

// With room for one service, service 1 takes the only record. Service 2 gets none, so nothing can
// remember that its first profile was sent, and each of its contexts counts as a first one.
TEST(ProfileSenderTest, ServiceBeyondAFullStatTranxIsAlwaysSent) {
  SenderFixture s([](config::Config& c) { c.StatTxMaxCount = 1; });
  ASSERT_NE(s.Run(s.Ctx(1, 10)), nullptr);
  EXPECT_NE(s.Run(s.Ctx(2, 10)), nullptr);
  EXPECT_NE(s.Run(s.Ctx(2, 10)), nullptr);
  EXPECT_EQ(s.Tx(2), nullptr);
  EXPECT_EQ(s.Tx(1)->Count, 1);
}

TEST(ProfileSenderTest, ApdexByElapsedAndErrorLevel) {
  struct Case {
    int32_t elapsed;
    uint8_t level;
    uint8_t apdex;
  };
  // Up to 1200 ms is satisfied (2), up to four times that, 4800 ms, is tolerated (1), and 4801 ms
  // is neither (0). Level 10 leaves the result to the time, while level 20 gives 0 even at 100 ms.
  const std::vector<Case> cases = {{1200, 0, 2},  {4800, 0, 1}, {4801, 0, 0},
                                   {1200, 10, 2}, {100, 20, 0}, {5000, 20, 0}};
  SenderFixture s;
  int32_t service = 100;
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.elapsed << " ms, level " << int{k.level});
    // A new service for each case, so that its first profile is sent and there is a pack to look
    // at.
    TraceContextPtr c = s.Ctx(++service, k.elapsed);
    c->ErrorLevel = k.level;
    std::shared_ptr<pack::ProfilePack> p = s.Run(std::move(c));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Transaction.Apdex, k.apdex);
    EXPECT_EQ(p->Transaction.ErrorLevel, k.level);
    EXPECT_EQ(s.Tx(service)->ApdexSatisfied, k.apdex == 2 ? 1 : 0);
    EXPECT_EQ(s.Tx(service)->ApdexTolerated, k.apdex == 1 ? 1 : 0);
  }
}

TEST(ProfileSenderTest, BuildsTheRecordAndStepsFromTheContext) {
  SenderFixture s;
  TraceContextPtr c = s.Ctx(7, 321);
  // Set apart from the Txid given by Ctx: the record's Txid must come from ProfileSeq, so 555 is
  // expected below.
  c->ProfileSeq = 555;
  c->ServiceURL = urlutil::NewURL("http://shop.example/cart/add?id=3");
  c->HttpMethod = "POST";
  c->RemoteIp = 0x0A000001;
  c->WClientId = 77;
  c->UserAgent = 5;
  c->Status = 201;
  c->OriginURL = "/cart/add";
  c->Mtid = 11;
  c->Mdepth = 2;
  // The caller fields get the consecutive values 12 to 16, so that two of them swapped on the way
  // into the record would show.
  c->McallerTxid = 12;
  c->McallerStepId = 13;
  c->McallerPcode = 14;
  c->McallerOkind = 15;
  c->McallerOid = 16;
  c->StartCpu = 100;
  c->EndCpu = 130;
  c->StartMalloc = 1000;
  c->EndMalloc = 1500;
  c->SqlCount = 3;
  c->SqlTime = 40;
  c->DbcTime = 4;
  c->RsCount = 6;
  // Chosen to be wider than 32 bits: the profile record keeps the low part, 9, while the
  // statistics record further down keeps the full sum.
  c->RsTime = (int64_t{1} << 32) + 9;
  c->HttpcCount = 1;
  c->HttpcTime = 20;
  c->HttpHostHash = 88;
  c->Login = "alice";
  c->ProfileActive = 2;
  auto step = step::NewMessageStep();
  step->Desc = "hello";
  c->Profile->Add(step);
  // Taken before the context is moved away; a weak pointer does not keep it alive, so it shows
  // whether the sender let go of it.
  const std::weak_ptr<TraceContext> watch = c;

  std::shared_ptr<pack::ProfilePack> p = s.Run(std::move(c));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(watch.expired());  // released after the turn
  const lang::TxRecord& r = p->Transaction;
  EXPECT_EQ(p->GetTime(), r.EndTime);
  EXPECT_EQ(r.Txid, 555);
  EXPECT_EQ(r.Elapsed, 321);
  // The path of the service URL; host and query are left out.
  EXPECT_EQ(r.TxName, "/cart/add");
  EXPECT_EQ(r.HttpMethod, 2);
  EXPECT_EQ(r.IpAddr, 0x0A000001);
  EXPECT_EQ(r.WClientId, 77);
  EXPECT_EQ(r.UserAgent, 5);
  EXPECT_EQ(r.Status, 201);
  EXPECT_EQ(r.OriginUrl, "/cart/add");
  EXPECT_EQ(r.Mtid, 11);
  EXPECT_EQ(r.Mdepth, 2);
  EXPECT_EQ(r.Mcaller, 12);
  EXPECT_EQ(r.McallerStepId, 13);
  EXPECT_EQ(r.McallerPcode, 14);
  EXPECT_EQ(r.McallerOkind, 15);
  EXPECT_EQ(r.McallerOid, 16);
  EXPECT_EQ(r.Cipher, s.f.param_security.KeyHash());
  // The differences between end and start: 130 - 100 = 30 for the CPU and 1500 - 1000 = 500 for
  // the memory.
  EXPECT_EQ(r.CpuTime, 30);
  EXPECT_EQ(r.Malloc, 500);
  EXPECT_EQ(r.SqlCount, 3);
  EXPECT_EQ(r.SqlTime, 40);
  EXPECT_EQ(r.DbcTime, 4);
  EXPECT_EQ(r.SqlFetchCount, 6);
  EXPECT_EQ(r.SqlFetchTime, 9);  // cut to 32 bits
  EXPECT_EQ(r.HttpcCount, 1);
  EXPECT_EQ(r.HttpcTime, 20);
  EXPECT_EQ(r.Domain, 88);
  EXPECT_EQ(r.Error, 0);
  ASSERT_NE(r.Fields, nullptr);  // made for the context and carried
  EXPECT_EQ(r.Login, hash::HashStr("alice"));
  EXPECT_EQ(r.StepSplitCount, 0);
  EXPECT_TRUE(r.Active);
  // The steps travel as serialised bytes, so they are compared with the same step serialised here.
  EXPECT_EQ(p->Steps, step::ToBytesStep(step::StepList{step}));

  // The login goes to the dictionary; the domain table counts; login and mtrace tables are off.
  EXPECT_EQ(s.f.TextsOfKind(contract::TextKind::kLogin),
            (std::vector<testing::HashText>{{contract::WireByte(contract::TextKind::kLogin),
                                             hash::HashStr("alice"), "alice"}}));
  // Keyed by the host hash and then the service. The tables with two keys need both to find the
  // count.
  EXPECT_EQ(s.f.stat_tranx_domain.GetService(88, 7)->Count, 1);
  std::shared_ptr<service::TransactionRec> tx = s.Tx(7);
  EXPECT_EQ(tx->SqlFetch, 6);
  EXPECT_EQ(tx->SqlFetchTime, (int64_t{1} << 32) + 9);
  EXPECT_EQ(tx->CpuSum, 30);
  EXPECT_EQ(tx->MallocSum, 500);
}

// One context feeds the address, login and caller tables in a single turn. The tables judge the
// same error differently, so Error is 0 in the first and 1 in the second.
TEST(ProfileSenderTest, FeedsTheOptionalTablesWhenEnabled) {
  SenderFixture s([](config::Config& c) {
    c.StatIPURLEnabled = true;
    c.StatLoginEnabled = true;
    c.StatMtraceEnabled = true;
  });
  TraceContextPtr c = s.Ctx(7, 50);
  c->RemoteIp = 0x0A000001;
  c->Login = "bob";
  c->Error = 3;
  c->ErrorLevel = 10;  // a business error: counted as an error by the login table only
  c->McallerPcode = 14;
  c->McallerOkind = 15;
  c->McallerSpec = "spec-a";
  c->McallerUrl = "12345";
  // The caller URL reaches the record as this number, whereas the spec arrives as text and is
  // hashed by the sender, which also offers the text to the dictionary.
  c->McallerUrlHash = 12345;
  std::shared_ptr<pack::ProfilePack> p = s.Run(std::move(c));
  ASSERT_NE(p, nullptr);

  auto ip = s.f.stat_remote_ip_url.GetService(0x0A000001, 7);
  EXPECT_EQ(ip->Count, 1);
  EXPECT_EQ(ip->Error, 0);
  EXPECT_EQ(ip->Time, 50);
  auto login = s.f.stat_tranx_login.GetService(hash::HashStr("bob"), 7);
  EXPECT_EQ(login->Count, 1);
  EXPECT_EQ(login->Error, 1);
  const int32_t spec = hash::HashStr("spec-a");
  EXPECT_EQ(p->Transaction.McallerSpec, spec);
  EXPECT_EQ(p->Transaction.McallerUrl, 12345);
  // The caller key is made of the caller's pcode and okind, the two hashes and the called service;
  // a wrong part would lead to another record with a count of 0.
  EXPECT_EQ(s.f.stat_tranx_mt_caller.GetService(stat::MtraceKEY(14, 15, spec, 12345, 7))->Count, 1);
  EXPECT_EQ(s.f.TextsOfKind(contract::TextKind::kMtraceSpec),
            (std::vector<testing::HashText>{
                {contract::WireByte(contract::TextKind::kMtraceSpec), spec, "spec-a"}}));
}

TEST(ProfileSenderTest, RefererKeyByFormat) {
  struct Case {
    int32_t format;
    std::string text;  // empty: the context's referer hash, nothing offered
  };
  // Format 1 keeps scheme and host without the port, 2 adds the port and path, and 3 keeps the
  // path alone. The query "?q=1" is in none of them. Format 0 uses the hash 99 already in the
  // context, so there is no text to offer.
  const std::vector<Case> cases = {
      {1, "https://ref.example"}, {2, "https://ref.example:8080/a/b"}, {3, "/a/b"}, {0, ""}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.format);
    SenderFixture s([&](config::Config& c) {
      c.StatRefererEnabled = true;
      c.StatRefererFormat = k.format;
    });
    TraceContextPtr c = s.Ctx(7, 10);
    c->Referer = 99;
    c->RefererURL = urlutil::NewURL("https://ref.example:8080/a/b?q=1");
    ASSERT_NE(s.Run(std::move(c)), nullptr);
    const std::vector<testing::HashText> offered = s.f.TextsOfKind(contract::TextKind::kReferer);
    if (k.text.empty()) {
      EXPECT_TRUE(offered.empty());
      EXPECT_EQ(s.f.stat_tranx_referer.GetService(99, 7)->Count, 1);
    } else {
      // The table key is the hash of the very text that was offered, which is what lets the
      // collector show the key as text.
      const int32_t key = hash::HashStr(k.text);
      EXPECT_EQ(offered, (std::vector<testing::HashText>{
                             {contract::WireByte(contract::TextKind::kReferer), key, k.text}}));
      EXPECT_EQ(s.f.stat_tranx_referer.GetService(key, 7)->Count, 1);
    }
  }
}

// Calls NewProfileTxRecord directly, without queue or sender, because only the building of the
// record matters here.
TEST(ProfileSenderTest, ErrorTextCutToTheConfiguredLength) {
  const std::string message(300, 'm');
  {
    TraceEnvFixture f;
    TraceContextPtr c = f.pool->Take();
    c->Thr = stat::ErrorThrowable{"", "java.io.IOException", 0, message, {}};
    const lang::TxRecord r = NewProfileTxRecord(f.env, *f.conf.Fn()(), *c);
    EXPECT_EQ(r.ErrorClass, "java.io.IOException");
    // The default limit is 128 characters, so 128 of the 300 are kept; the class name is short
    // enough to stay whole.
    EXPECT_EQ(r.ErrorMessage, message.substr(0, 128));
  }
  {
    // A length of 0 switches the error texts off altogether: the class goes too, not just the
    // message.
    TraceEnvFixture f([](config::Config& c) { c.TxTextErrorLength = 0; });
    TraceContextPtr c = f.pool->Take();
    c->Thr = stat::ErrorThrowable{"", "java.io.IOException", 0, message, {}};
    const lang::TxRecord r = NewProfileTxRecord(f.env, *f.conf.Fn()(), *c);
    EXPECT_EQ(r.ErrorClass, "");
    EXPECT_EQ(r.ErrorMessage, "");
  }
  {
    TraceEnvFixture f([](config::Config& c) { c.TxTextTxnameEnabled = false; });
    TraceContextPtr c = f.pool->Take();
    c->ServiceURL = urlutil::NewURL("http://h/p");
    EXPECT_EQ(NewProfileTxRecord(f.env, *f.conf.Fn()(), *c).TxName, "");
  }
}

TEST(ProfileSenderTest, UnknownCpuAndMemoryGiveMinusOne) {
  SenderFixture s;
  TraceContextPtr c = s.Ctx(7, 10);
  c->StartCpu = 50;
  // The end value -1 means that it could not be read. Plain subtraction would give -1 - 50 = -51;
  // the record must carry -1 instead, and so must the sums of the service.
  c->EndCpu = -1;
  c->StartMalloc = 50;
  c->EndMalloc = -1;
  std::shared_ptr<pack::ProfilePack> p = s.Run(std::move(c));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Transaction.CpuTime, -1);
  EXPECT_EQ(p->Transaction.Malloc, -1);
  EXPECT_EQ(s.Tx(7)->CpuSum, -1);
  EXPECT_EQ(s.Tx(7)->MallocSum, -1);
}

TEST(ProfileSenderTest, StaticContextIsReleasedWithoutAProfile) {
  SenderFixture s;
  // At 900 ms, and as the first context of its service, it would be sent on two counts, so the
  // static mark alone must hold it back.
  TraceContextPtr c = s.Ctx(7, 900);
  c->IsStaticContents = true;
  const std::weak_ptr<TraceContext> watch = c;
  // Read after Ctx has taken its context out of the pool, so a release shows as one more than
  // this.
  const size_t pooled = s.f.pool->Pooled();
  EXPECT_EQ(s.Run(std::move(c)), nullptr);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(s.f.pool->Pooled(), pooled + 1);
  EXPECT_EQ(s.Tx(7)->Count, 0);  // made here by the lookup: never counted
}

TEST(ProfileSenderTest, WithoutZipTheProfileGoesOutAlone) {
  SenderFixture s([](config::Config& c) { c.TraceZipEnabled = false; });
  // Run looks at what the batcher was given, so null is right here although a profile was sent;
  // the pack itself is found among those sent directly.
  ASSERT_EQ(s.Run(s.Ctx(7, 10)), nullptr);  // nothing to the batcher
  const std::vector<std::shared_ptr<pack::Pack>> sent = s.f.SentProfile();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<pack::ProfilePack>(sent[0])->Transaction.Service, 7);
}

TEST(ProfileSenderTest, PutProfileQueuesOnlyWhileAQueueIsInstalled) {
  SenderFixture s;
  ProfileQueueSlot slot;
  // Tells a release from queueing by the size of the pool. The context is already taken when the
  // lambda starts, so a put that gives it back raises the size by exactly one.
  const auto released = [&](TraceContextPtr c) {
    const size_t pooled = s.f.pool->Pooled();
    slot.Put(std::move(c));
    return s.f.pool->Pooled() == pooled + 1;
  };
  EXPECT_TRUE(released(s.Ctx(7, 10)));

  const std::shared_ptr<ProfileQueue> queue = NewProfileQueue(s.f.env);
  // Install returns the queue it replaces: null the first time, and the installed queue when null
  // is put in its place.
  EXPECT_EQ(slot.Install(queue), nullptr);
  EXPECT_FALSE(released(s.Ctx(7, 10)));
  EXPECT_EQ(queue->Size(), 1);

  EXPECT_EQ(slot.Install(nullptr), queue);
  EXPECT_TRUE(released(s.Ctx(7, 10)));
  // Still 1: the context put without a queue was released and not added, and removing the queue
  // from the slot did not empty it.
  EXPECT_EQ(queue->Size(), 1);
  queue->Clear();
}

// With room for two, the third put drops the oldest context, the one of service 7. The turn then
// handles service 8 and leaves service 9 waiting.
TEST(ProfileSenderTest, QueueLinesAndOverflowReleaseTheDroppedContext) {
  SenderFixture s([](config::Config& c) {
    c.QueueProfileSize = 2;
    c.QueueLogEnabled = true;
  });
  std::weak_ptr<TraceContext> first;
  {
    TraceContextPtr c = s.Ctx(7, 10);
    first = c;
    s.queue->PutForce(std::move(c));
  }
  s.queue->PutForce(s.Ctx(8, 10));
  s.queue->PutForce(s.Ctx(9, 10));
  EXPECT_TRUE(first.expired());  // dropped by the overflow and released
  EXPECT_EQ(CountLines(s.f.Lines(), "KX550-01 Profile Queue overflowed"), 1);

  s.sender.Turn();
  const std::vector<std::string> lines = s.f.Lines();
  // The length is logged before the turn takes its context. It is 2, equal to the capacity, so the
  // line about the full queue appears as well.
  EXPECT_EQ(CountLines(lines, "KX551-02 Profile Queue len=2"), 1);
  EXPECT_EQ(CountLines(lines, "W551-03 Profile Queue Full2"), 1);
  EXPECT_EQ(s.queue->Size(), 1);
  EXPECT_EQ(s.Tx(8)->Count, 1);
}

TEST(ProfileSenderTest, FaultsAreLoggedAndTheContextStillReleased) {
  SenderFixture s;
  // A fault while handing over: caught inside SendProfile.
  TraceEnv failing = s.f.env;
  failing.zip_profile = [](pack::PackPtr) { throw std::runtime_error("zip down"); };
  ProfileSender sender(failing, *s.queue);
  TraceContextPtr c = s.Ctx(7, 10);
  std::weak_ptr<TraceContext> watch = c;
  s.queue->PutForce(std::move(c));
  sender.Turn();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(CountLines(s.f.Lines(), "KX552  Recover zip down"), 1);

  // A fault in the turn itself: logged, the main lock released, the next turn works.
  std::atomic<int> calls{0};
  // Arming keeps the config reads made while building the sender and filling the queue out of the
  // count.
  std::atomic<bool> armed{false};
  TraceEnv broken = s.f.env;
  broken.config = [&, inner = s.f.conf.Fn()] {
    // The && skips the counter until armed. Then the second read throws, once; later reads have a
    // higher count and work again.
    if (armed && ++calls == 2) throw std::runtime_error("config gone");
    return inner();
  };
  ProfileSender faulty(broken, *s.queue);
  c = s.Ctx(8, 10);
  watch = c;
  s.queue->PutForce(std::move(c));
  armed = true;
  faulty.Turn();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(CountLines(s.f.Lines(), "KX551  Recover config gone"), 1);
  // Sent through the fixture's own sender over the same queue, to show that the failed turn left
  // nothing blocked.
  EXPECT_NE(s.Run(s.Ctx(9, 10)), nullptr);
}

TEST(ProfileSenderTest, SqlTextResetOnTextResetChangeAndNewHour) {
  SenderFixture s;
  // The number of SQL texts offered shows the state of the cache: a statement already known adds
  // nothing, and after a reset the same statement is offered again.
  const auto offers = [&] { return s.f.TextsOfKind(contract::TextKind::kSql).size(); };
  const auto resets = [&] { return CountLines(s.f.Lines(), "KX555  SQL Text Reset"); };
  s.f.sql_texts.EscapeLiteral("select a from t where b = 1");
  s.f.sql_texts.EscapeLiteral("select a from t where b = 1");
  ASSERT_EQ(offers(), 1u);

  s.sender.ResetTraceSQL();  // nothing changed
  EXPECT_EQ(resets(), 0);
  s.f.sql_texts.EscapeLiteral("select a from t where b = 1");
  EXPECT_EQ(offers(), 1u);

  // The reset follows a change of the value, not the value itself. The second call below sees the
  // same 1 and does nothing.
  s.f.conf.Set([](config::Config& c) { c.TextReset = 1; });
  s.sender.ResetTraceSQL();
  EXPECT_EQ(resets(), 1);
  s.f.sql_texts.EscapeLiteral("select a from t where b = 1");
  EXPECT_EQ(offers(), 2u);  // the cache was emptied
  s.sender.ResetTraceSQL();
  EXPECT_EQ(resets(), 1);

  // A full hour always lands in another clock hour, wherever in the hour the fixture's clock
  // started.
  s.f.clock.Advance(kHour);
  s.sender.ResetTraceSQL();
  EXPECT_EQ(resets(), 2);
  s.f.sql_texts.EscapeLiteral("select a from t where b = 1");
  EXPECT_EQ(offers(), 3u);
}

// The two end actions have separate duties: EndSender empties the queue and the table of running
// contexts, and EndReset empties the SQL text cache. The same statement offered twice proves the
// latter.
TEST(ProfileSenderTest, EndActionsClearAndResetOnShutdown) {
  SenderFixture s;
  s.queue->PutForce(s.Ctx(7, 10));
  s.f.contexts.PutContext(42, s.f.pool->Take());
  s.sender.EndSender();
  EXPECT_EQ(s.queue->Size(), 0);
  EXPECT_FALSE(s.f.contexts.ContainsTxid(42));
  EXPECT_EQ(CountLines(s.f.Lines(), "KX211-11 Shutdown TraceMain"), 1);

  s.f.sql_texts.EscapeLiteral("select 1");
  s.sender.EndReset();
  EXPECT_EQ(CountLines(s.f.Lines(), "KX211-12 Shutdown textReset"), 1);
  s.f.sql_texts.EscapeLiteral("select 1");
  EXPECT_EQ(s.f.TextsOfKind(contract::TextKind::kSql).size(), 2u);
}

TEST(ProfileSenderTest, TasksRunUntilShutdown) {
  SenderFixture s([](config::Config& c) {
    c.QueueLogEnabled = true;
    c.QueueProfileProcessThreadCount = 2;
  });
  s.sender.StartTasks(2);
  s.queue->PutForce(s.Ctx(7, 10));
  while (s.Handed().empty()) std::this_thread::yield();
  // Shutdown is set after the profile has been handed on, because the end action clears the queue
  // and could drop a context still waiting there.
  s.f.conf.Set([](config::Config& c) { c.Shutdown = true; });
  s.sender.StopTasks();
  const std::vector<std::string> lines = s.f.Lines();
  EXPECT_EQ(CountLines(lines, "KX550-02 Profile Queue=512"), 1);
  EXPECT_EQ(CountLines(lines, "KX550-03 Profile Queue thread count=2"), 1);
  // Each of the two sender tasks logs its own end, while the reset task is there once.
  EXPECT_EQ(CountLines(lines, "KX211-11 Shutdown TraceMain"), 2);
  EXPECT_EQ(CountLines(lines, "KX211-12 Shutdown textReset"), 1);
}

// A producer puts contexts (with steps) through the real queue, overflowing it, while one thread
// runs sender turns and another runs reset checks and moves the clock and text_reset. Every
// context is either counted once or dropped by the overflow, and each is released exactly once.
TEST(ProfileSenderTest, QueueSenderAndResetConcurrent) {
  SenderFixture s([](config::Config& c) {
    c.QueueProfileSize = 8;
    c.QueueLogEnabled = true;
  });
  constexpr int kContexts = 2000;
  std::atomic<bool> produced{false};
  std::atomic<bool> stop_reset{false};

  std::thread producer([&] {
    for (int i = 0; i < kContexts; ++i) {
      TraceContextPtr c = s.f.pool->Take();
      c->ProfileSeq = i + 1;
      c->ServiceHash = i % 5;
      // Runs from 0 to 699, so contexts fall on both sides of the base time and both the sending
      // and the holding back are exercised.
      c->Elapsed = i % 700;
      c->Login = "user";
      auto step = step::NewMessageStep();
      step->Desc = "m";
      c->Profile->Add(step);
      s.queue->PutForce(std::move(c));
    }
    // Set after the last put. The sender thread stops when this is true and the queue is empty, so
    // it cannot leave between two puts and strand a context.
    produced = true;
  });
  std::thread sender([&] {
    while (!produced || s.queue->Size() > 0) s.sender.Turn();
  });
  std::thread reset([&] {
    // Runs at least 200 rounds even if the other threads finish early. That gives four changes of
    // the reset value and moves the clock by 200 minutes, so the check for at least one reset does
    // not depend on timing.
    for (int i = 1; !stop_reset || i <= 200; ++i) {
      if (i % 50 == 0) {
        s.f.conf.Set([i](config::Config& c) {
          // Kept on with each change, because the dropped contexts are counted from the log lines.
          c.QueueLogEnabled = true;
          c.TextReset = i;
        });
      }
      s.f.clock.Advance(60'000);
      s.sender.ResetTraceSQL();
    }
  });
  producer.join();
  sender.join();
  // Set after the other two threads are joined, so that resets go on for as long as contexts are
  // handled.
  stop_reset = true;
  reset.join();

  int counted = 0;
  for (int32_t service = 0; service < 5; ++service) counted += s.Tx(service)->Count;
  const int dropped = CountLines(s.f.Lines(), "KX550-01 Profile Queue overflowed");
  // Each context must show up on exactly one side: in the count of its service or as one overflow
  // line.
  EXPECT_EQ(counted + dropped, kContexts);
  EXPECT_GT(CountLines(s.f.Lines(), "KX555  SQL Text Reset"), 0);
  EXPECT_EQ(s.queue->Size(), 0);
}

}  // namespace
}  // namespace tarvek::agent::trace
