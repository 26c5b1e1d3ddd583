/*
 * Checks how DataText turns offered texts into TextPack batches. An offer passes a duplicate
 * cache, enters a bounded queue, is moved by a turn into a buffer, and leaves through the `sent`
 * callback when time, size or a reset calls for it. Most tests drive the turns by hand on a manual
 * clock, so that counting turns counts seconds. Two start the background task instead, on a
 * sped-up and on a frozen clock, and one carries the packs through a link to the collector
 * simulator. TextHarness holds what the callbacks record, behind one mutex because the task may
 * run on another thread.
 */
#include "agent/data/data_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "agent/data/send.h"
#include "common/util/hash/hash.h"
#include "tests/agent/data/data_fixture.h"

namespace tarvek::agent::data {
namespace {

using testing::ConfigWith;

constexpr int64_t kHour = DataText::kHourMs;
// The offset leaves almost a whole hour before the caches clear, so tests that pass a few seconds
// or a minute stay within one hour unless they advance the clock themselves.
constexpr int64_t kStart = 400'000 * kHour + 1000;  // early in an hour

struct LogLine {
  std::string family, code, text;
};

// A dictionary whose turns the test drives on a manual clock; batches and log lines are kept.
class TextHarness {
 public:
  // A null `clock` selects the harness's own manual clock, the only one clock() and Turns() can
  // reason about. A clock passed in is not owned and has to outlive the harness.
  explicit TextHarness(int32_t queue_size = 512, bool start_task = false,
                       dateutil::Clock* clock = nullptr, bool idle_until_due = false) {
    config_ = ConfigWith([&](config::Config& c) {
      c.QueueTextSize = queue_size;
      c.TextReset = 0;
      c.Shutdown = false;
    });
    DataText::Options o;
    o.config = [this] {
      MutexLock lock(mu_);
      return config_;
    };
    o.clock = clock ? clock : &clock_;
    // Read through an atomic because a started task calls this from its own thread while the test
    // may switch the link.
    o.last_connected = [this] { return connected_.load(); };
    o.sent = [this](pack::PackPtr p) {
      // The exchange makes the failure strike one send only. It throws before the pack is stored,
      // so a failed batch never shows up in TakeSent().
      if (fail_next_.exchange(false)) throw std::runtime_error("boom");
      MutexLock lock(mu_);
      sent_.push_back(pack::PackAs<pack::TextPack>(std::move(p)));
    };
    o.print = [this](std::string_view code, std::string_view text) { Log("print", code, text); };
    o.info = [this](std::string_view code, std::string_view text) { Log("info", code, text); };
    // Sets the unit the tests count in: a turn that finds nothing to take moves the manual clock
    // by 1000 ms, so five such turns make up the 5 s batch delay.
    o.take_timeout_ms = 1000;
    o.idle_until_due = idle_until_due;
    text_ = std::make_unique<DataText>(std::move(o));
    if (start_task) text_->Start();
  }

  DataText& text() { return *text_; }
  dateutil::ManualClock& clock() { return clock_; }
  // Zero stands for a link that is down; the tests use 1000 merely as a nonzero connection time.
  void SetConnected(bool on) { connected_.store(on ? 1000 : 0); }
  void FailNextSend() { fail_next_.store(true); }
  // Swaps in a changed copy instead of editing the record, since a reader may still hold the
  // shared pointer that the config callback gave it.
  void SetTextReset(int32_t v) {
    MutexLock lock(mu_);
    auto c = std::make_shared<config::Config>(*config_);
    c->TextReset = v;
    config_ = c;
  }
  // Runs the turns on the calling thread, so it is meant for a harness built without start_task.
  void Turns(int n) {
    for (int i = 0; i < n; ++i) text_->Turn();
  }
  // Moving the vector out leaves sent_ empty, so each call returns just the packs sent since the
  // previous call.
  std::vector<std::shared_ptr<pack::TextPack>> TakeSent() {
    MutexLock lock(mu_);
    return std::move(sent_);
  }
  // Returns a copy and keeps the lines, so the counts of CountLog add up over a whole test: a
  // second reset makes the count 2, not 1 again.
  std::vector<LogLine> Logs() {
    MutexLock lock(mu_);
    return logs_;
  }
  int CountLog(const std::string& code) {
    int n = 0;
    for (const auto& l : Logs()) n += l.code == code;
    return n;
  }

 private:
  void Log(const char* family, std::string_view code, std::string_view text) {
    MutexLock lock(mu_);
    logs_.push_back({family, std::string(code), std::string(text)});
  }

  dateutil::ManualClock clock_{kStart};
  std::atomic<int64_t> connected_{1000};
  std::atomic<bool> fail_next_{false};
  Mutex mu_;
  std::shared_ptr<const config::Config> config_ GUARDED_BY(mu_);
  // Kept shared: the test reads the packs after they were sent.
  std::vector<std::shared_ptr<pack::TextPack>> sent_ GUARDED_BY(mu_);
  std::vector<LogLine> logs_ GUARDED_BY(mu_);
  // Declared last so that it is destroyed first, while the mutex, record and vectors its callbacks
  // use still exist.
  std::unique_ptr<DataText> text_;
};

using Recs = std::vector<pack::TextRec>;

TEST(DataTextTest, EachTextOncePerKindUntilTheHourChanges) {
  TextHarness h;
  DataText& t = h.text();
  t.SendHashText(contract::TextKind::kService, 100, "/svc");
  t.SendHashText(contract::TextKind::kService, 100, "/svc");
  t.SendHashText(contract::TextKind::kSql, 100, "select 1");  // same hash, own cache
  t.SendHashText(static_cast<contract::TextKind>(12), 5,
                 "general");  // 12 and 60 share the general cache
  // Dropped as a duplicate although its text differs: the shared cache already holds hash 5, and
  // the cache looks at the hash, not the text. That leaves three of the five offers queued.
  t.SendHashText(contract::TextKind::kDockerId, 5, "general again");
  EXPECT_EQ(t.QueueSize(), 3);

  h.Turns(1);  // takes the three records at once
  EXPECT_EQ(t.QueueSize(), 0);
  h.Turns(4);  // 4000 ms idle: not yet
  EXPECT_TRUE(h.TakeSent().empty());
  h.Turns(1);  // 5000 ms since the last send
  auto sent = h.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->records, (Recs{{contract::WireByte(contract::TextKind::kService), 100, "/svc"},
                                    {contract::WireByte(contract::TextKind::kSql), 100, "select 1"},
                                    {12, 5, "general"}}));

  // Sending the batch does not empty the caches, so the same text is still held back within the
  // hour.
  t.SendHashText(contract::TextKind::kService, 100, "/svc");
  EXPECT_EQ(t.QueueSize(), 0);
  h.clock().Advance(kHour);
  h.Turns(1);  // new hour: caches cleared
  EXPECT_EQ(h.CountLog("KX10702"), 1);
  EXPECT_FALSE(t.Cached(contract::TextKind::kSql, 100));
  t.SendHashText(contract::TextKind::kService, 100, "/svc");
  // One turn takes the text and five idle ones let the 5 s pass; later tests write their turn
  // counts as the same sum.
  h.Turns(1 + 5);
  sent = h.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->records,
            (Recs{{contract::WireByte(contract::TextKind::kService), 100, "/svc"}}));
  for (const auto& l : h.Logs()) {
    if (l.code == "KX10702") {
      // Family and text are joined without a separator, so the space after "print" belongs to the
      // logged text itself.
      EXPECT_EQ(l.family + l.text, "print Text Map Reset");
    }
  }
}

// Idle, the take waits for the next hour, a text or a reload; with texts buffered, the batch
// still leaves 5 s after the first of them.
TEST(DataTextTest, AnIdleTaskWaitsForATextTheHourOrAReload) {
  TextHarness h(512, false, nullptr, /*idle_until_due=*/true);
  DataText& t = h.text();
  // A single idle turn sleeps through to the hour, kHour - 1000 ms from kStart, instead of the
  // usual 1000 ms, and clears the caches in the same turn.
  h.Turns(1);
  EXPECT_EQ(h.clock().Now(), (kStart / kHour + 1) * kHour);
  EXPECT_EQ(h.CountLog("KX10702"), 1);

  const int64_t first = h.clock().Now();
  t.SendHashText(contract::TextKind::kService, 100, "/svc");
  // The queued text ends the take at once, so the clock does not move. From here on the buffer is
  // not empty and idle turns are back to steps of 1000 ms.
  h.Turns(1);
  EXPECT_EQ(h.clock().Now(), first);
  h.Turns(4);
  EXPECT_TRUE(h.TakeSent().empty());
  h.Turns(1);
  EXPECT_EQ(h.TakeSent().size(), 1u);
  EXPECT_EQ(h.clock().Now(), first + 5000);

  h.SetTextReset(7);
  // Run wakes the take after a configuration change. It is called before the turn, so the wake has
  // to last until the next take; without it that turn would sleep to the next hour and the clock
  // check below would fail.
  t.Run();
  h.Turns(1);  // woken: no wait
  EXPECT_EQ(h.clock().Now(), first + 5000);
  EXPECT_EQ(h.CountLog("KX10702"), 2);
}

TEST(DataTextTest, FullQueueRefusesAndTheTextIsOfferedAgain) {
  TextHarness h(/*queue_size=*/2);
  DataText& t = h.text();
  t.SendHashText(contract::TextKind::kService, 1, "a");
  t.SendHashText(contract::TextKind::kService, 2, "b");
  // The cache entry must be taken back on refusal, or later offers would count as duplicates and
  // the text would be lost until the next clearing.
  t.SendHashText(contract::TextKind::kService, 3, "c");  // refused: forgotten again
  EXPECT_EQ(t.QueueSize(), 2);
  EXPECT_FALSE(t.Cached(contract::TextKind::kService, 3));
  EXPECT_FALSE(t.AddHashText(contract::TextKind::kOname, 77, "agent-1"));

  h.Turns(1);
  t.SendHashText(contract::TextKind::kService, 3, "c");  // next use: taken
  EXPECT_TRUE(t.Cached(contract::TextKind::kService, 3));
  // The first turn buffers "c", the second idles for 1000 ms. The two records added next are
  // therefore buffered well before the 5 s are over, and all five share one pack.
  h.Turns(2);
  // AddHashText looks at no cache: the same record twice is queued twice.
  EXPECT_TRUE(t.AddHashText(contract::TextKind::kOname, 77, "agent-1"));
  EXPECT_TRUE(t.AddHashText(contract::TextKind::kOname, 77, "agent-1"));
  h.Turns(2 + 5);
  auto sent = h.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->records,
            (Recs{{contract::WireByte(contract::TextKind::kService), 1, "a"},
                  {contract::WireByte(contract::TextKind::kService), 2, "b"},
                  {contract::WireByte(contract::TextKind::kService), 3, "c"},
                  {contract::WireByte(contract::TextKind::kOname), 77, "agent-1"},
                  {contract::WireByte(contract::TextKind::kOname), 77, "agent-1"}}));
}

TEST(DataTextTest, SizeRuleAndLinkStateDecideWhenABatchLeaves) {
  TextHarness h;
  DataText& t = h.text();
  h.SetConnected(false);
  // The lengths sit right at the limit: 51200 + 51199 = 102399 stays one byte short, and the
  // one-byte "z" brings the sum to 102400.
  t.SendHashText(contract::TextKind::kSql, 1, std::string(51200, 'x'));
  t.SendHashText(contract::TextKind::kSql, 2, std::string(51199, 'y'));
  h.Turns(2 + 20);  // 102399 bytes, link down: stays
  EXPECT_TRUE(h.TakeSent().empty());
  t.SendHashText(contract::TextKind::kSql, 3, "z");  // 102400: leaves at once
  h.Turns(1);
  auto sent = h.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->records.size(), 3u);

  t.SendHashText(contract::TextKind::kSql, 4, "w");
  h.Turns(1 + 30);  // link down: waits
  EXPECT_TRUE(h.TakeSent().empty());
  h.SetConnected(true);
  // The 5 s count from the link's return, not from when the text was buffered: "w" has already
  // waited about 30 s, yet four more idle turns do not send it.
  h.Turns(4);
  EXPECT_TRUE(h.TakeSent().empty());
  h.Turns(1);  // 5 s after the link came up
  EXPECT_EQ(h.TakeSent().size(), 1u);
}

TEST(DataTextTest, TextResetSendsTheBufferAndClearsTheCaches) {
  TextHarness h;
  DataText& t = h.text();
  t.SendHashText(contract::TextKind::kMethod, 9, "m()");
  h.Turns(1);
  h.SetTextReset(1);
  // No 5 s wait is needed: the changed value alone sends the buffered text in this turn. The
  // clearing then follows from the change of value, not from its being nonzero.
  h.Turns(1);
  auto sent = h.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->records, (Recs{{contract::WireByte(contract::TextKind::kMethod), 9, "m()"}}));
  EXPECT_FALSE(t.Cached(contract::TextKind::kMethod, 9));
  EXPECT_EQ(h.CountLog("KX10702"), 1);
  h.Turns(3);  // the new value is kept: no further clearing
  EXPECT_EQ(h.CountLog("KX10702"), 1);
}

TEST(DataTextTest, FailingTurnIsLoggedAndTheNextTurnRuns) {
  TextHarness h;
  DataText& t = h.text();
  t.SendHashText(contract::TextKind::kError, 1, "e1");
  h.FailNextSend();
  // The fifth idle turn makes the batch due, and the callback throws inside it; the turn has to
  // catch the exception, or it would end the test here.
  h.Turns(1 + 5);
  ASSERT_EQ(h.CountLog("KX10701"), 1);
  for (const auto& l : h.Logs()) {
    if (l.code == "KX10701") {
      EXPECT_EQ(l.family + l.text, "print Recover:boom");
    }
  }
  t.SendHashText(contract::TextKind::kError, 2, "e2");
  h.Turns(1 + 5);
  auto sent = h.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  // Only "e2" arrives: the batch whose send failed is dropped, not kept for another try.
  EXPECT_EQ(sent[0]->records, (Recs{{contract::WireByte(contract::TextKind::kError), 2, "e2"}}));
}

TEST(DataTextTest, SendTextOffersTheTextUnderItsCrc) {
  dateutil::ManualClock clock(kStart);
  DataText::Options o;
  o.config = [] { return ConfigWith([](config::Config& c) { c.QueueTextSize = 8; }); };
  o.clock = &clock;
  o.last_connected = [] { return int64_t{0}; };
  o.sent = [](pack::PackPtr) {};
  o.print = [](std::string_view, std::string_view) {};
  o.info = o.print;
  const auto text = std::make_shared<DataText>(std::move(o));

  text->SendText(contract::TextKind::kService, "/a");
  text->SendText(contract::TextKind::kService, "/a");  // cached: stops there
  EXPECT_EQ(text->QueueSize(), 1);
  // Looking the text up under HashStr("/a") shows which hash SendText computed. No turn runs in
  // this test, so the record simply stays queued.
  EXPECT_TRUE(text->Cached(contract::TextKind::kService, hash::HashStr("/a")));
}

// Every seam is required: a missing one stops the construction with its name. The production
// wiring sets them all.
TEST(DataTextDeathTest, EverySeamIsRequired) {
  using Drop = void (*)(DataText::Options&);
  // Pairs the name expected in the message with the seam to remove. "log" appears twice because a
  // missing print and a missing info are reported under the same name.
  const std::pair<std::string, Drop> drops[] = {
      {"config", [](DataText::Options& o) { o.config = nullptr; }},
      {"clock", [](DataText::Options& o) { o.clock = nullptr; }},
      {"last_connected", [](DataText::Options& o) { o.last_connected = nullptr; }},
      {"sent", [](DataText::Options& o) { o.sent = nullptr; }},
      {"log", [](DataText::Options& o) { o.print = nullptr; }},
      {"log", [](DataText::Options& o) { o.info = nullptr; }},
  };
  // Wiring the options must not use the sender yet: queueing a pack or reading the identity or
  // configuration through this one fails the test.
  Sender refusing(testing::RefusingTarget());
  for (const auto& [seam, drop] : drops) {
    SCOPED_TRACE(seam);
    // Built anew in each round so that exactly one seam is missing; reused options would still
    // lack the ones dropped before.
    DataText::Options o =
        ProcessDataTextOptions([] { return std::make_shared<const config::Config>(); }, refusing);
    drop(o);
    EXPECT_DEATH({ DataText text(std::move(o)); }, "DataText without a " + seam);
  }
}

// Offers from several tasks while the batching task runs: every (kind, hash) leaves exactly once;
// the stop logs the shutdown line and clears the caches.
TEST(DataTextConcurrentTest, OffersFromManyTasksLeaveOnce) {
  // The 5 s batch delay takes about 5 real milliseconds here. An hour change between offers would
  // clear the caches and let a pair leave twice, which is why starting early in the hour matters.
  testing::FastClock fast(kStart);
  // The four tasks make 4 * 300 = 1200 offers, so a queue of 10000 never refuses one and the cache
  // alone decides what leaves.
  TextHarness h(/*queue_size=*/10000, /*start_task=*/true, &fast);
  constexpr int kTexts = 300;
  std::vector<std::thread> offerers;
  for (int n = 0; n < 4; ++n) {
    offerers.emplace_back([&h] {
      for (int i = 0; i < kTexts; ++i) {
        // Every task offers the same 300 pairs: i = 0 gives kind 1 with hash 0, i = 4 gives kind 2
        // with hash 4.
        h.text().SendHashText(static_cast<contract::TextKind>(1 + i % 3), i,
                              "t" + std::to_string(i));
      }
    });
  }
  for (auto& th : offerers) th.join();
  // A multiset keeps repeats, so a pair sent twice shows up as a difference between this count and
  // the distinct count below.
  std::multiset<std::pair<int, int>> seen;
  ASSERT_TRUE(net::testing::Eventually([&] {
    // Batches may leave at different moments, so each poll adds what has arrived since the last
    // one.
    for (const auto& p : h.TakeSent()) {
      for (const auto& r : p->records) seen.insert({r.Div, r.Hash});
    }
    return seen.size() >= static_cast<size_t>(kTexts);
  }));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kTexts));
  const std::set<std::pair<int, int>> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kTexts));
  h.text().Stop();
  EXPECT_EQ(h.CountLog("KX211-05"), 1);
  // This pair was offered at i = 0, so its absence comes from the clearing at the stop.
  EXPECT_FALSE(h.text().Cached(contract::TextKind::kService, 0));
}

// Stop releases the task's take instead of waiting for a text that never comes (the frozen clock
// never ends the wait); the buffered text is not sent and the caches are cleared.
TEST(DataTextConcurrentTest, StopReleasesTheTakeAndDropsTheBuffer) {
  testing::FrozenClock frozen(kStart);
  TextHarness h(/*queue_size=*/512, /*start_task=*/true, &frozen);
  h.text().SendHashText(contract::TextKind::kSql, 1, "select 1");
  // An empty queue shows that the task has taken the text. Stopping earlier could find it still
  // queued, and the test would not cover the buffer.
  ASSERT_TRUE(net::testing::Eventually([&h] { return h.text().QueueSize() == 0; }));
  h.text().Stop();
  EXPECT_TRUE(h.TakeSent().empty());
  EXPECT_EQ(h.CountLog("KX211-05"), 1);
  EXPECT_FALSE(h.text().Cached(contract::TextKind::kSql, 1));
}

// Through the collector: a refused text is offered again, and a TextPack carries each text once
// per kind and hour.
TEST(DataTextConcurrentTest, TextPacksReachTheCollectorOncePerKindAndHour) {
  if (!net::testing::NodeAvailable()) GTEST_SKIP() << "node not installed";
  testing::SimLink link;
  // A batch below the size limit is held while the link is down, so the turns below would send
  // nothing without a connection.
  ASSERT_TRUE(link.WaitConnected());
  // `link`, `target` and `t` are declared in the order they depend on each other: t sends through
  // target, which forwards to link, so each is destroyed before what it refers to.
  testing::SenderFixture target(
      [&link](QueueLevel level, net::SecurityFlag flag, pack::PackPtr p, bool flush) {
        link.Queue(level, flag, std::move(p), flush);
      });
  dateutil::ManualClock clock(kStart);
  DataText::Options o;
  // With room for one record, the second of two offers in a row is refused, which produces the
  // refusals this test is about.
  o.config = [] { return ConfigWith([](config::Config& c) { c.QueueTextSize = 1; }); };
  o.clock = &clock;
  o.last_connected = [&link] { return link.LastConnectedTime(); };
  o.sent = [&target](pack::PackPtr p) { target.sender().Sent(std::move(p)); };
  o.print = [](std::string_view, std::string_view) {};
  o.info = o.print;
  DataText t(std::move(o));
  // Both kinds use this one hash, so only the kind keeps the two texts apart.
  const int32_t h = hash::HashStr("/svc-a");

  // Marks where this test's lines begin, so that anything the simulator reported earlier is left
  // out of the wait and the search.
  const size_t from = link.sim().Count();
  t.SendHashText(contract::TextKind::kService, h, "/svc-a");
  t.SendHashText(contract::TextKind::kSql, h, "select a");  // queue full: refused
  t.Turn();
  t.SendHashText(contract::TextKind::kSql, h, "select a");  // offered again: taken
  t.SendHashText(contract::TextKind::kService, h, "/svc-a");
  // The first turn buffers the SQL text next to the service text, and the five idle ones send both
  // as the first pack.
  for (int i = 0; i < 1 + 5; ++i) t.Turn();
  clock.Advance(kHour);
  t.Turn();
  t.SendHashText(contract::TextKind::kService, h, "/svc-a");
  t.SendHashText(contract::TextKind::kSql, h, "select a");
  t.Turn();
  t.SendHashText(contract::TextKind::kSql, h,
                 "select a");  // the refused one again, after the clearing
  for (int i = 0; i < 1 + 5; ++i) t.Turn();
  // The packs have only been queued on the link so far; this writes them in order, followed by the
  // marker the next line waits for.
  link.SendAll();
  ASSERT_TRUE(link.sim().WaitText("end-of-batch", 5000, nullptr, from));

  const auto packs = testing::PacksNamed(link.sim(), from, "TextPack");
  // One pack for each of the two hours; the repeated offers within an hour added neither a pack
  // nor a record.
  ASSERT_EQ(packs.size(), 2u);
  for (const auto& p : packs) {
    EXPECT_EQ(p["frame"]["code"], 2);  // encrypt_level 2: ciphered
    EXPECT_EQ(p["pack"]["Pcode"], 1234);
    EXPECT_EQ(p["pack"]["Time"], target.clock().Now());  // stamped by Sent
    const auto& recs = p["pack"]["records"];
    ASSERT_EQ(recs.size(), 2u);
    // The service text comes first because it was buffered a turn before the SQL text, which had
    // been refused at its first offer.
    EXPECT_EQ(recs[0]["Div"], 1);
    EXPECT_EQ(recs[0]["Hash"], h);
    EXPECT_EQ(recs[0]["Text"], "/svc-a");
    EXPECT_EQ(recs[1]["Div"], 2);
    EXPECT_EQ(recs[1]["Text"], "select a");
  }
}

}  // namespace
}  // namespace tarvek::agent::data
