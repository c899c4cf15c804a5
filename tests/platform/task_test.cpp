#include "platform/task.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <semaphore>
#include <string>
#include <vector>

#include "platform/io.h"
#include "platform/lane.h"
#include "support/test_support.h"

namespace plumtessel::platform {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

Io& io() { return posixIo(); }

// Results with different value types all become one string, so a single table and vector can hold
// them; the value itself is dropped.
template <class T>
std::string nameOf(const Result<T>& r) {
  return r ? "ok" : std::string(errorName(r.error()));
}

TEST(Task, CancelledTaskCanNoLongerTouchAnything) {
  TempDir t;
  test::writeFile(t / "keep", "old");
  auto root_r = io().openDir(Dir::cwd(), t.path(), false);
  ASSERT_TRUE(root_r.has_value());
  Dir root = std::move(*root_r);
  File file(::open((t / "keep").c_str(), O_RDONLY | O_CLOEXEC));

  // Each case is one call wrapped as a closure. The "bad path" case passes its length, 3, because
  // the name holds a NUL byte; it must also answer Canceled, so the stop is reported ahead of any
  // complaint about the path.
  struct Case {
    const char* what;
    std::function<std::string()> call;
  } cases[] = {
      {"openDir", [&] { return nameOf(io().openDir(root, ".", false)); }},
      {"statAt", [&] { return nameOf(io().statAt(root, "keep", false)); }},
      {"read",
       [&] {
         char b[4];
         return nameOf(io().read(file, b));
       }},
      {"makeDir", [&] { return nameOf(io().makeDir(root, "new", 0755)); }},
      {"deleteTree", [&] { return nameOf(io().deleteTree(root, "keep")); }},
      {"atomicWriteFile", [&] { return nameOf(io().atomicWriteFile(root, "keep", "new", 0644)); }},
      {"randomBytes",
       [&] {
         char b[4];
         return nameOf(io().randomBytes(b));
       }},
      {"spawn",
       [&] {
         // With sh -c, the argument after the script becomes $0, so a shell that did start would
         // leave the file "ran" behind.
         return nameOf(io().spawn({.path = "/bin/sh", .argv = {"sh", "-c", "echo > \"$0\"", t / "ran"}}));
       }},
      {"sleep", [&] { return nameOf(io().sleep(1ms)); }},
      {"bad path", [&] { return nameOf(io().statAt(root, std::string("a\0b", 3), false)); }},
  };

  // Holds the body back until cancel() has been called, so no case can run before the stop is set.
  // Released earlier, the task could really delete "keep" or create "new".
  std::binary_semaphore go(0);
  std::vector<std::string> got;
  auto task = Task::start([&] {
    go.acquire();
    for (auto& c : cases) got.push_back(c.call());
  });
  ASSERT_TRUE(task.has_value());
  task->cancel();
  go.release();
  task->join();

  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "Canceled") << cases[i].what;
  // The error names alone would not show a call that did its work and then reported the stop. The
  // files do: deleteTree would have removed "keep", and atomicWriteFile would have left "new" in
  // it.
  EXPECT_EQ(test::readFile(t / "keep"), "old");
  EXPECT_FALSE(test::exists(t / "new"));
  EXPECT_FALSE(test::exists(t / "ran"));
}

TEST(Task, OutsideATaskNothingIsCancelled) {
  EXPECT_TRUE(checkCanceled());
  EXPECT_EQ(nameOf(io().sleep(1ms)), "ok");
  std::string got;
  auto task = Task::start([&] { got = nameOf(io().sleep(1ms)); });
  ASSERT_TRUE(task.has_value());
  task->join();
  EXPECT_EQ(got, "ok");
}

TEST(Task, CancellingASleepingTaskEndsItAtOnce) {
  // Whether the stop lands before or during the sleep, the answer is the
  // same. The bound is far from anything a loaded machine needs: it only
  // tells a sleep that ignores the stop (and ends after its minute) apart.
  std::binary_semaphore asleep(0);
  std::string got;
  auto task = Task::start([&] {
    asleep.release();
    got = nameOf(io().sleep(60s));
  });
  ASSERT_TRUE(task.has_value());
  asleep.acquire();
  // The clock starts once the body is known to run, so thread start-up does not count against the
  // bound.
  auto start = std::chrono::steady_clock::now();
  task->cancel();
  task->join();
  EXPECT_EQ(got, "Canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(Task, DestroyingARunningTaskStopsAndJoinsIt) {
  // Lives outside the inner scope because the body writes it while the task is being destroyed.
  std::string got;
  {
    std::binary_semaphore asleep(0);
    // Declared after the semaphore and therefore destroyed first: the join is over before anything
    // the body refers to goes away.
    auto task = Task::start([&] {
      asleep.release();
      got = nameOf(io().sleep(60s));
    });
    ASSERT_TRUE(task.has_value());
    asleep.acquire();
  }
  EXPECT_EQ(got, "Canceled");
}

// A lane's jobs stop with the operation that started them: a stop of the
// starting task reaches a job that is running while the lane is being
// ended (a read that waits on a peer which never answers), and so does the
// lane's own stop. The sleep stands for such a wait; the minute only tells
// a job that was never stopped apart.
TEST(Lane, ItsJobsStopWithTheOperation) {
  struct Case {
    const char* what;
    bool stop_the_task;
  };
  for (const Case& c : {Case{"the starting task is cancelled", true}, Case{"the lane is stopped", false}}) {
    SCOPED_TRACE(c.what);
    std::binary_semaphore asleep(0);
    std::string got;
    std::unique_ptr<Lane> kept;
    auto task = Task::start([&] {
      auto lane = Lane::start();
      ASSERT_TRUE(lane.has_value());
      (*lane)->post([&] {
        asleep.release();
        got = nameOf(io().sleep(60s));
      });
      if (!c.stop_the_task) {
        kept = std::move(*lane);
        return;
      }
      // Ends the lane: its destructor waits for the sleeping job.
    });
    ASSERT_TRUE(task.has_value());
    asleep.acquire();
    if (c.stop_the_task) {
      task->cancel();
      task->join();
    } else {
      task->join();
      kept->stop();
      kept.reset();
    }
    EXPECT_EQ(got, "Canceled");
  }
}

TEST(ResultQueue, WaitFirstTakesWhatArrivedFirst) {
  ResultQueue<std::string> queue;
  // Keeps the slow task from posting until the fast result has been taken, so the arrival order
  // does not depend on scheduling.
  std::binary_semaphore slow_may_finish(0);
  auto slow = Task::start([&] {
    slow_may_finish.acquire();
    queue.post(0, "slow");
  });
  auto fast = Task::start([&] { queue.post(1, "fast"); });
  ASSERT_TRUE(slow && fast);

  auto [who, value] = queue.waitFirst();
  EXPECT_EQ(who, 1u);
  EXPECT_EQ(value, "fast");
  // tryTake does not wait. The slow task is still blocked here, so the queue must be empty.
  EXPECT_FALSE(queue.tryTake().has_value());

  slow_may_finish.release();
  auto second = queue.waitFirst();
  EXPECT_EQ(second.first, 0u);
  EXPECT_EQ(second.second, "slow");
}

TEST(ResultQueue, LoserOfASelectIsCancelledAndEnds) {
  // The shape of a download against its deadline: the first result wins,
  // the other task is cancelled and waited for.
  ResultQueue<std::string> queue;
  auto sleeper = Task::start([&] { queue.post(0, nameOf(io().sleep(60s))); });
  auto quick = Task::start([&] { queue.post(1, nameOf(io().sleep(1ms))); });
  ASSERT_TRUE(sleeper && quick);

  auto first = queue.waitFirst();
  EXPECT_EQ(first.first, 1u);
  EXPECT_EQ(first.second, "ok");
  sleeper->cancel();
  sleeper->join();
  // The cancelled body still runs on to its post, and join waits for that, so the entry must be
  // there without waiting. Before the join, the queue could still be empty.
  auto second = queue.tryTake();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->first, 0u);
  EXPECT_EQ(second->second, "Canceled");
}

}  // namespace
}  // namespace plumtessel::platform
