// The worker thread: wake-ups, stopping, queue order, failures and the caller's messages.
#include <windows.h>

#include <gtest/gtest.h>

#include <boost/bind/bind.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/worker.h"

namespace {

// Generous: a bound only for a run that has gone wrong, never a wait for a state.
const boost::chrono::seconds kBound(20);

// A flag another thread waits for, with a bound.
class Signal {
public:
    void Set() {
        boost::lock_guard<boost::mutex> lock(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    bool IsSet() {
        boost::lock_guard<boost::mutex> lock(mutex_);
        return set_;
    }
    bool Wait() {
        boost::unique_lock<boost::mutex> lock(mutex_);
        return changed_.wait_for(lock, kBound, [this] { return set_; });
    }
    void Reset() {
        boost::lock_guard<boost::mutex> lock(mutex_);
        set_ = false;
    }

private:
    boost::mutex mutex_;
    boost::condition_variable changed_;
    bool set_ = false;
};

// Waits, with a bound, until the worker has been asked to stop.
bool WaitUntilStopping(base::Worker& worker) {
    const boost::chrono::steady_clock::time_point end = boost::chrono::steady_clock::now() + kBound;
    while (!worker.Stopping()) {
        if (boost::chrono::steady_clock::now() > end) return false;
        boost::this_thread::yield();
    }
    return true;
}

// Runs worker->Stop(wait) on a thread of its own; true when it returned within the bound. When it
// did not, the worker is left alive (its thread may still use it) and the test fails.
bool StopsWithinBound(base::Worker* worker, base::Worker::JoinWait wait = base::Worker::kBlock) {
    boost::thread stopper([worker, wait] { worker->Stop(wait); });
    if (stopper.try_join_for(kBound)) return true;
    stopper.detach();
    return false;
}

}  // namespace

// Every post that meets the thread asleep (or on its way to sleep) must wake it: each round posts
// one task to an idle worker and waits for it, so the thread goes back to sleep between posts.
TEST(Worker, PostWakesAnIdleThreadEveryTime) {
    base::Worker worker;
    worker.Start();
    Signal ran;
    for (int round = 0; round < 2000; ++round) {
        ran.Reset();
        worker.Post([&ran] { ran.Set(); });
        ASSERT_TRUE(ran.Wait()) << "the task posted in round " << round << " never ran";
    }
}

// Posts from several threads at once, each queued with an announcement: the tasks run in the order
// they were announced, and each thread's own tasks in the order it posted them.
TEST(Worker, TasksRunInTheOrderTheyWereQueued) {
    const int kThreads = 4, kPerThread = 500;
    std::vector<int> announced, ran;  // announced one at a time, ran on its thread
    {
        base::Worker worker;
        worker.Start();
        std::vector<std::unique_ptr<boost::thread>> posters;
        for (int t = 0; t < kThreads; ++t) {
            posters.emplace_back(new boost::thread([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    const int id = t * kPerThread + i;
                    // The announcement takes a while, as a log line does.
                    worker.Post([&ran, id] { ran.push_back(id); },
                                [&announced, id] {
                                    boost::this_thread::yield();
                                    announced.push_back(id);
                                });
                }
            }));
        }
        for (auto& poster : posters) poster->join();
        worker.Close();
        worker.Join();
    }
    ASSERT_EQ(static_cast<size_t>(kThreads * kPerThread), ran.size());
    EXPECT_EQ(announced, ran);
    std::vector<int> last(kThreads, -1);
    for (int id : ran) {
        EXPECT_LT(last[id / kPerThread], id) << "thread " << id / kPerThread << " out of order";
        last[id / kPerThread] = id;
    }
}

// A stop that comes while a task runs waits for that task and drops the tasks queued behind it,
// whether the task works until it sees the stop or sleeps on the worker's timer.
TEST(Worker, StopWhileBusyFinishesTheTaskAndDropsTheQueue) {
    const struct {
        const char* name;
        bool sleeps;  // in SleepFor (an hour) rather than watching Stopping
    } cases[] = {{"working", false}, {"sleeping", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<base::Worker> worker(new base::Worker);
        Signal started, finished, queuedRan;
        bool sawStop = false;
        worker->Start();
        worker->Post([&] {
            started.Set();
            sawStop = c.sleeps ? !worker->SleepFor(3600 * 1000) : WaitUntilStopping(*worker);
            finished.Set();
        });
        worker->Post([&] { queuedRan.Set(); });
        ASSERT_TRUE(started.Wait());
        if (!StopsWithinBound(worker.get())) {
            worker.release();
            FAIL() << "Stop did not return";
        }
        EXPECT_TRUE(finished.IsSet()) << "Stop returned before the running task ended";
        EXPECT_TRUE(sawStop);
        EXPECT_FALSE(queuedRan.IsSet()) << "a task queued behind the stop still ran";
    }
}

// The thread is waited for with no lock of the worker held: a task that, once the stop is asked,
// still posts (with a log line as its announcement) or asks Stopping, finishes, and the stop returns.
TEST(Worker, StopWaitsWithoutHoldingTheQueueLock) {
    std::unique_ptr<base::Worker> worker(new base::Worker);
    Signal started, lateRan;
    bool announced = false;
    worker->Start();
    worker->Post([&] {
        started.Set();
        if (!WaitUntilStopping(*worker)) return;
        worker->Post([&] { lateRan.Set(); }, [&] { announced = true; });
        worker->Stopping();
    });
    ASSERT_TRUE(started.Wait());
    if (!StopsWithinBound(worker.get())) {
        worker.release();
        FAIL() << "Stop waited for a task that was waiting for the worker's lock";
    }
    EXPECT_TRUE(announced);
    EXPECT_FALSE(lateRan.IsSet()) << "a task posted after the stop ran";
}

// An announcement that takes long (a log line waiting for a file someone holds) holds up neither
// the thread, whose running task asks Stopping and posts again, nor that post, which runs first;
// the announced task is queued once its announcement is done.
TEST(Worker, ALongAnnouncementHoldsUpNeitherTheThreadNorAPostWithoutOne) {
    std::unique_ptr<base::Worker> worker(new base::Worker);
    Signal running, goOn, taskDone, inAnnouncement, release;
    std::vector<std::string> ran;  // on the worker's thread only
    worker->Start();
    worker->Post([&] {
        running.Set();
        goOn.Wait();
        worker->Stopping();
        worker->Post([&ran] { ran.push_back("posted by the task"); });
        taskDone.Set();
    });
    ASSERT_TRUE(running.Wait());
    boost::thread announcer([&] {
        worker->Post([&ran] { ran.push_back("announced"); }, [&] {
            inAnnouncement.Set();
            release.Wait();
        });
    });
    ASSERT_TRUE(inAnnouncement.Wait());
    goOn.Set();
    // Well within the announcement's own bound, so that a task held up by it cannot finish here.
    for (int waited = 0; waited < 5000 && !taskDone.IsSet(); waited += 10) Sleep(10);
    const bool done = taskDone.IsSet();
    release.Set();
    announcer.join();
    EXPECT_TRUE(done) << "the task waited for another thread's announcement";
    worker->Close();
    worker->Join();
    EXPECT_EQ((std::vector<std::string>{"posted by the task", "announced"}), ran);
}

// A task that throws ends only itself; an announcement that throws reaches the poster and its
// task is not queued, and the posts after it are taken as usual.
TEST(Worker, FailuresEndOnlyTheirTaskOrPost) {
    base::Worker worker;
    worker.Start();
    std::vector<std::string> ran;
    worker.Post([] { throw std::runtime_error("task"); });
    worker.Post([&ran] { ran.push_back("after a failed task"); });
    EXPECT_THROW(worker.Post([&ran] { ran.push_back("failed announcement"); }, [] { throw std::runtime_error("log"); }),
                 std::runtime_error);
    worker.Post([&ran] { ran.push_back("announced"); }, [] {});
    worker.Close();
    worker.Join();
    EXPECT_EQ((std::vector<std::string>{"after a failed task", "announced"}), ran);
}

// Tasks posted before Start wait for it; Close lets the queue run to its end and Join then returns;
// after Join the worker starts again like a new one.
TEST(Worker, CloseRunsTheQueueAndJoinLetsItStartAgain) {
    base::Worker worker;
    std::vector<int> ran;
    for (int i = 0; i < 3; ++i) worker.Post([&ran, i] { ran.push_back(i); });
    EXPECT_FALSE(worker.Started());
    worker.Start();
    EXPECT_TRUE(worker.Started());
    worker.Close();
    worker.Join();
    EXPECT_EQ((std::vector<int>{0, 1, 2}), ran);
    EXPECT_FALSE(worker.Started());

    Signal again;
    worker.Start();
    worker.Post([&again] { again.Set(); });
    EXPECT_TRUE(again.Wait()) << "a worker joined once does not run tasks again";
    EXPECT_FALSE(worker.Stopping());
}

namespace {
LRESULT CALLBACK CountingWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_APP) {
        ++*reinterpret_cast<int*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}
}  // namespace

// A task that sends a message to a window of the stopping thread (as a COM call into that thread's
// apartment does) is served while the stop waits, so neither waits for the other for ever.
TEST(Worker, StopServingMessagesServesTheCallersWindows) {
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = &CountingWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"OrvanWorkerTestWindow";
    ASSERT_NE(0, RegisterClassW(&windowClass));

    // The owner is a thread of its own, so that this one can bound its wait.
    struct Owner {
        int served = 0;
        LRESULT sent = -1;
        bool ok = false;
        void Run(const wchar_t* className) {
            HWND window = CreateWindowExW(0, className, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                          GetModuleHandleW(nullptr), nullptr);
            if (!window) return;
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&served));
            base::Worker worker;
            Signal started;
            worker.Start();
            worker.Post([&] {
                started.Set();
                if (WaitUntilStopping(worker)) sent = SendMessageW(window, WM_APP, 0, 0);
            });
            ok = started.Wait();
            worker.Stop(base::Worker::kServeMessages);
            DestroyWindow(window);
        }
    };
    std::unique_ptr<Owner> owner(new Owner);
    boost::thread thread(&Owner::Run, owner.get(), windowClass.lpszClassName);
    if (!thread.try_join_for(kBound)) {
        thread.detach();
        owner.release();
        FAIL() << "the stop did not serve the message its task sent";
    }
    EXPECT_TRUE(owner->ok);
    EXPECT_EQ(1, owner->served);
    EXPECT_EQ(0, owner->sent);
    UnregisterClassW(windowClass.lpszClassName, windowClass.hInstance);
}
