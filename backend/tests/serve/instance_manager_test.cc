/*
 * Checks how a manager makes, shares, replaces and disposes data source instances. The fixture's
 * factory writes "make id@time" to a journal and its instances write "dispose id@time" to the same
 * one, so a test drives Get and then compares the journal with the order it expects. A shared
 * pointer held by a test plays a running call: whether a stale instance is disposed at once or
 * later turns on who still holds it. The journal belongs to the fixture and outlives the managers,
 * which are local to the tests.
 */
#include "backend/instance_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/metrics.h"

namespace backend {
namespace {

// Records the order of factory calls and disposals across instances.
struct Journal {
  // Guards events against factory calls from several threads. The tests read events without it,
  // once the threads are joined.
  std::mutex mutex;
  std::vector<std::string> events;

  void Add(std::string event) {
    const std::scoped_lock lock(mutex);
    events.push_back(std::move(event));
  }
};

// Keeps a reference to the journal, which must therefore outlive the instance. The entry is
// written by Dispose and not by a destructor, so a test can tell a disposed instance from one that
// was merely released.
class RecordingInstance : public Instance {
 public:
  RecordingInstance(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  void Dispose() override { journal_.Add("dispose " + name_); }

 private:
  Journal& journal_;
  std::string name_;
};

// Sets the id and the update time, the two values a recorded name is built from: ContextFor(7,
// 100) leads to "7@100".
PluginContext ContextFor(std::int64_t id, std::int64_t updatedMs) {
  DataSourceInstanceSettings settings{.id = id,
                                      .updated = Milliseconds(std::chrono::milliseconds(updatedMs))};
  return {.dataSourceInstanceSettings = settings};
}

class InstanceManagerTest : public testing::Test {
 protected:
  // The name is fixed when the instance is made, so a later dispose entry still shows which
  // settings it came from.
  InstanceFactory RecordingFactory() {
    return [this](const DataSourceInstanceSettings& settings) -> Result<std::shared_ptr<Instance>> {
      const std::string name =
          std::to_string(settings.id) + "@" + std::to_string(settings.updated.time_since_epoch().count());
      journal.Add("make " + name);
      return std::make_shared<RecordingInstance>(journal, name);
    };
  }

  Journal journal;
};

TEST_F(InstanceManagerTest, SimultaneousFirstCallsMakeOneInstance) {
  // Callers that all find no instance queue for the key's exclusive lock; only the
  // first may make one. Many rounds, so that callers really do overlap.
  constexpr int kRounds = 200;
  constexpr int kCallers = 8;
  for (int round = 0; round < kRounds; ++round) {
    journal.events.clear();
    InstanceManager manager(RecordingFactory());
    // Holds the threads back until all eight have arrived, so that their first Get calls fall
    // close together.
    std::latch start(kCallers);
    std::vector<std::shared_ptr<Instance>> got(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        // Each thread writes its own slot, so got needs no lock; joining the threads makes the
        // writes visible to the comparison below.
        got[i] = manager.Get(ContextFor(7, 100)).value();
      });
    }
    for (auto& caller : callers) {
      caller.join();
    }

    // The exact match also rules out a surplus instance that was made and then thrown away, since
    // making it would add an entry.
    ASSERT_EQ(journal.events, std::vector<std::string>{"make 7@100"}) << "round " << round;
    for (const auto& instance : got) {
      ASSERT_EQ(instance, got.front());
    }
  }
}

TEST_F(InstanceManagerTest,
       ChangedLastUpdatedWithNoCallRunningDisposesTheStaleInstanceBeforeMakingTheNewOne) {
  for (const std::int64_t next : {200, 50}) {  // a later and an earlier time alike
    journal.events.clear();
    InstanceManager manager(RecordingFactory());
    // A raw pointer takes no share in the instance. With a shared pointer here the old instance
    // would count as in use, and its disposal would move behind the making of the new one.
    const Instance* first = manager.Get(ContextFor(7, 100)).value().get();
    const auto second = manager.Get(ContextFor(7, next)).value();

    EXPECT_NE(first, second.get());
    const std::string made = "7@" + std::to_string(next);
    EXPECT_EQ(journal.events, (std::vector<std::string>{"make 7@100", "dispose 7@100", "make " + made}));
    EXPECT_EQ(manager.Get(ContextFor(7, next)).value(), second);
  }
}

TEST_F(InstanceManagerTest, AReplacedInstanceFinishesItsCallsAndIsDisposedWhenTheLastEnds) {
  InstanceManager manager(RecordingFactory());
  // Two holders of the same instance, so that the first release can be told from the last.
  auto firstCall = manager.Get(ContextFor(7, 100)).value();
  auto secondCall = manager.Get(ContextFor(7, 100)).value();
  const Instance* old = firstCall.get();

  // Saved settings: later calls get the new instance, the running ones keep theirs.
  auto later = manager.Get(ContextFor(7, 200)).value();
  EXPECT_NE(later.get(), old);
  EXPECT_EQ(firstCall.get(), old);
  EXPECT_EQ(journal.events, (std::vector<std::string>{"make 7@100", "make 7@200"}));

  firstCall.reset();
  EXPECT_EQ(journal.events.size(), 2U) << "a call still runs on the old instance";
  secondCall.reset();
  EXPECT_EQ(journal.events, (std::vector<std::string>{"make 7@100", "make 7@200", "dispose 7@100"}));

  // The last call on an instance replaced in turn disposes that one alone.
  auto onSecond = std::move(later);
  ASSERT_TRUE(manager.Get(ContextFor(7, 300)));
  EXPECT_EQ(journal.events.back(), "make 7@300");
  onSecond.reset();
  EXPECT_EQ(journal.events.back(), "dispose 7@200");
  // Three makes and two disposals: 7@300 is still the manager's current instance and has no
  // dispose entry.
  EXPECT_EQ(journal.events.size(), 5U);
}

TEST_F(InstanceManagerTest, ActiveInstancesCountsTheLivingOnesAndNothingIsDisposedWithTheManager) {
  // The gauge is shared by the whole process, so the test compares with the value it found at the
  // start.
  const double before = metrics::ActiveInstances().Value();
  {
    InstanceManager manager(RecordingFactory());
    ASSERT_TRUE(manager.Get(ContextFor(7, 100)));
    ASSERT_TRUE(manager.Get(ContextFor(8, 100)));
    auto held = manager.Get(ContextFor(7, 100)).value();
    ASSERT_TRUE(manager.Get(ContextFor(7, 200)));
    // Alive at this point are 7@100, which the test holds, 8@100 and 7@200, hence three. Releasing
    // the held one leaves two.
    EXPECT_EQ(metrics::ActiveInstances().Value(), before + 3);  // the replaced one still serves a call
    held.reset();
    EXPECT_EQ(metrics::ActiveInstances().Value(), before + 2);
  }
  EXPECT_EQ(metrics::ActiveInstances().Value(), before);
  // The gauge fell back when the manager went away, yet 8@100 and 7@200 have no dispose entry:
  // they were released without a call to Dispose.
  EXPECT_EQ(journal.events,
            (std::vector<std::string>{"make 7@100", "make 8@100", "make 7@200", "dispose 7@100"}));
}

// For a given key the update time alone decides on reuse. A changed name, JSON or secret has no
// effect on the instance until it arrives with a different time.
TEST_F(InstanceManagerTest, SameLastUpdatedReusesTheInstanceWhateverElseChanged) {
  InstanceManager manager(RecordingFactory());
  auto context = ContextFor(7, 100);
  const auto first = manager.Get(context).value();
  context.dataSourceInstanceSettings->name = "renamed";
  context.dataSourceInstanceSettings->jsonData = R"({"other":true})";
  context.dataSourceInstanceSettings->decryptedSecureJsonData["apiKey"] = "new";

  EXPECT_EQ(manager.Get(context).value(), first);
  EXPECT_EQ(journal.events.size(), 1U);
}

TEST_F(InstanceManagerTest, KeysSeparateDataSourcesAndTenants) {
  InstanceManager manager(RecordingFactory());
  const auto plain = manager.Get(ContextFor(7, 100)).value();
  const auto tenantA = manager.Get(ContextFor(7, 100), "a").value();
  const auto tenantB = manager.Get(ContextFor(7, 100), "b").value();
  const auto other = manager.Get(ContextFor(8, 100)).value();

  EXPECT_EQ(journal.events.size(), 4U);
  EXPECT_NE(tenantA, tenantB);
  EXPECT_NE(plain, tenantA);
  EXPECT_NE(plain, other);
  EXPECT_EQ(manager.Get(ContextFor(7, 100), "a").value(), tenantA);
  // The tenant goes before the id with a "#" between them; with no tenant the key is the bare id.
  // So "a#7" and "7" name two instances of one data source.
  EXPECT_EQ(InstanceManager::Key(DataSourceInstanceSettings{.id = 7}, "a"), "a#7");
  EXPECT_EQ(InstanceManager::Key(DataSourceInstanceSettings{.id = 7}, ""), "7");
}

// Missing settings are refused before the factory is reached, as the empty journal shows.
TEST_F(InstanceManagerTest, CallWithoutSettingsFails) {
  InstanceManager manager(RecordingFactory());
  const auto got = manager.Get(PluginContext{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "data source instance settings cannot be nil");
  EXPECT_TRUE(journal.events.empty());
}

TEST_F(InstanceManagerTest, FailedFactoryCachesNothingAndDisposesTheStaleInstanceOnce) {
  // The manager's factory refers to this flag and to recording, so both are declared before the
  // manager and outlive it. Flipping the flag changes the factory's answer between calls.
  bool failing = false;
  auto recording = RecordingFactory();
  InstanceManager manager(
      [&](const DataSourceInstanceSettings& settings) -> Result<std::shared_ptr<Instance>> {
        if (failing) {
          return Fail("no instance today");
        }
        return recording(settings);
      });
  ASSERT_TRUE(manager.Get(ContextFor(7, 100)));

  failing = true;
  const auto failed = manager.Get(ContextFor(7, 200));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no instance today");
  // The first failure already disposed 7@100 and dropped it, so this one finds nothing stale and
  // adds no second dispose entry.
  EXPECT_FALSE(manager.Get(ContextFor(7, 200)));

  failing = false;
  ASSERT_TRUE(manager.Get(ContextFor(7, 200)));
  EXPECT_EQ(journal.events, (std::vector<std::string>{"make 7@100", "dispose 7@100", "make 7@200"}));
}

}  // namespace
}  // namespace backend
