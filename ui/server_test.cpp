#include "server_test.h"

#include <objbase.h>

#include <boost/thread/thread.hpp>

std::shared_ptr<ServerTest> ServerTest::Start(const VeskClientUpdaterPtr& service, const std::wstring& url, HWND window,
                                              UINT message) {
    if (!service) throw VeskServiceError(E_POINTER, __uuidof(IVeskClientUpdater));
    // The updater is a proxy of this thread's apartment: the test's thread gets one of its own.
    IStream* raw_stream = nullptr;
    CheckVeskCall(::CoMarshalInterThreadInterfaceInStream(__uuidof(IVeskClientUpdater), service.get(), &raw_stream),
                  __uuidof(IVeskClientUpdater));
    platform::ComPtr<IStream> stream = platform::ComPtr<IStream>::Attach(raw_stream);
    std::shared_ptr<ServerTest> test(new ServerTest());
    try {
        boost::thread([test, stream, url, window, message]() mutable {
            Answer answer;
            {
                platform::ScopedComInit com(COINIT_MULTITHREADED);
                IVeskClientUpdater* raw = nullptr;
                // The call owns the stream from here and releases it, also when it fails.
                if (com.ok() && SUCCEEDED(::CoGetInterfaceAndReleaseStream(stream.Detach(), __uuidof(IVeskClientUpdater),
                                                                           reinterpret_cast<void**>(&raw)))) {
                    VeskClientUpdaterPtr updater(platform::ComPtr<IVeskClientUpdater>::Attach(raw));
                    try {
                        answer.answered = updater.TestUpdateServer(url, answer.name);
                    } catch (const std::exception&) {
                        // A failed call is the same as no answer from the server.
                        answer = Answer();
                    }
                }
            }
            test->Finish(std::move(answer));
            ::PostMessageW(window, message, 0, 0);
        }).detach();
    } catch (...) {
        ::CoReleaseMarshalData(stream.get());
        throw;
    }
    return test;
}

void ServerTest::Finish(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
    done_ = true;
}

bool ServerTest::done() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
}

ServerTest::Answer ServerTest::answer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answer_;
}
