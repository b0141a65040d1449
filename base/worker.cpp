#include "base/worker.h"

#include <windows.h>

#include <boost/thread/lock_guard.hpp>

#include "base/failure_report.h"

namespace base {

namespace {
typedef boost::lock_guard<boost::mutex> Lock;
}  // namespace

Worker::~Worker() { Stop(); }

void Worker::Start() {
    Lock lock(mutex_);
    if (started_) return;
    thread_ = boost::thread(&Worker::Run, this);  // waits for the mutex before it looks at anything
    started_ = true;
}

bool Worker::Started() const {
    Lock lock(mutex_);
    return started_;
}

void Worker::Post(const Task& task, const Task& announce) {
    boost::unique_lock<boost::mutex> order(announce_mutex_, boost::defer_lock);
    if (announce) {
        order.lock();
        announce();
    }
    Lock lock(mutex_);
    tasks_.push_back(task);
    wake_.notify_all();
}

bool Worker::Stopping() const {
    Lock lock(mutex_);
    return stop_;
}

bool Worker::SleepFor(unsigned long milliseconds) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    return !wake_.wait_for(lock, boost::chrono::milliseconds(milliseconds), [this] { return stop_; });
}

void Worker::Close() {
    Lock lock(mutex_);
    closed_ = true;
    wake_.notify_all();
}

void Worker::Stop(JoinWait wait) {
    {
        Lock lock(mutex_);
        stop_ = true;
        wake_.notify_all();
    }
    Join(wait);
}

void Worker::Join(JoinWait wait) {
    boost::thread thread;
    {
        Lock lock(mutex_);
        thread.swap(thread_);
    }
    if (thread.joinable()) {
        if (wait == kServeMessages) {
            // Boost.Thread's handle on Windows is the thread's own, so it can be waited for
            // together with the message queue.
            HANDLE handle = thread.native_handle();
            while (MsgWaitForMultipleObjects(1, &handle, FALSE, INFINITE, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
                MSG msg;
                while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                    TranslateMessage(&msg);
                    DispatchMessageW(&msg);
                }
            }
        }
        thread.join();
    }
    Lock lock(mutex_);
    tasks_.clear();
    stop_ = false;
    closed_ = false;
    started_ = false;
}

void Worker::Run() {
    for (;;) {
        Task task;
        {
            boost::unique_lock<boost::mutex> lock(mutex_);
            while (!stop_ && !closed_ && tasks_.empty()) wake_.wait(lock);
            if (stop_ || tasks_.empty()) return;
            task.swap(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (...) {
            // A task's failure ends that task only: the thread, which nothing would start again,
            // takes the next one. Nobody waits for its result, so its cause goes to the log.
            try {
                ReportCurrentException("Задача из " + CodeName(task.target_type()) + " прервана");
            } catch (...) {
                // No memory for the line: the task ends unreported.
            }
        }
    }
}

}  // namespace base
