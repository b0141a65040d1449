// A thread of its own that runs the tasks handed to it, one at a time, in the order they were
// posted: the one way the programs run a worker thread.
#pragma once
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <list>

namespace base {

// The queue, the stop and the close flags share one mutex with the wake-up: the thread tests
// them and goes to sleep under it, and every change is made and notified under it, so no wake-up
// falls between the test and the sleep. The thread is waited for with no lock of the worker held,
// so a task that posts or asks Stopping while it is being stopped still finishes; the owner, for
// the same reason, stops its worker without holding a lock that its tasks take.
//
// Start, Close, Stop and Join belong to the owner, one call at a time; Post, Stopping and SleepFor
// may come from any thread, tasks included. A task never stops or joins its own worker.
class Worker : boost::noncopyable {
public:
    typedef boost::function<void()> Task;
    enum JoinWait { kBlock, kServeMessages };

    Worker() = default;
    // Stop: the task in progress finishes, tasks still queued are dropped.
    ~Worker();

    // Starts the thread unless it runs. Throws boost::thread_resource_error when none can be made.
    void Start();
    bool Started() const;

    // Appends task and wakes the thread; a task posted before Start waits for it. announce, when
    // given, runs right before the append: nothing the task does can come before it. It runs
    // outside the queue's mutex, so a slow one (a log line waiting for its file) holds up neither
    // the thread nor a post without one; announcements wait for each other, so those of posts from
    // several threads come in queue order. An announcement belongs to its post: when it throws,
    // the task is not queued and the exception reaches the caller. A poster for whom the task
    // must run whatever becomes of its announcement catches inside announce.
    void Post(const Task& task, const Task& announce = Task());

    // For a task that runs long: whether a stop has been asked.
    bool Stopping() const;
    // For a task that loops on a timer: sleeps until a stop is asked or the time has passed;
    // true when the time passed.
    bool SleepFor(unsigned long milliseconds);

    // The thread ends once the queue has run; it does not wait.
    void Close();
    // The thread ends after the task in progress; the queued tasks are dropped. Then Join.
    // kServeMessages keeps serving the calling thread's window messages (and so the calls into its
    // COM apartment) while it waits, for a task that calls objects living on that thread.
    void Stop(JoinWait wait = kBlock);
    // Waits for the thread after Close or Stop; afterwards the worker is as new and may start again.
    void Join(JoinWait wait = kBlock);

private:
    void Run();

    boost::mutex announce_mutex_;  // taken before mutex_, from an announcement to its append
    mutable boost::mutex mutex_;
    boost::condition_variable wake_;
    std::list<Task> tasks_;
    bool stop_ = false;
    bool closed_ = false;
    bool started_ = false;  // from Start to the end of Join, even while the thread is being joined
    boost::thread thread_;
};

}  // namespace base
