#pragma once
// Request-and-wait: a worker thread that needs an answer of the main thread
// owns a wait object, posts a bus event that points at it, and blocks until
// the handler has answered. There is no time limit: every handler of such an
// event must answer (or finish without an answer) exactly once.
//
//   Worker:                                   Main-thread handler:
//     RequestWait<wxString> w;                  auto p = requirePayload<GetPasswordPayload>(evt);
//     busPost(BUS_GET_KEY_PASSWORD,             if (!p) return;
//             GetPasswordPayload(prompt, w));   ok ? p->reply(text) : p->cancel();
//     wxString pw = w.wait();
//
// The handler never takes a lock that the waiter keeps while it waits: the
// wait releases the mutex.
#include <condition_variable>
#include <mutex>
#include <utility>

#include <wx/object.h>
#include <wx/string.h>

namespace tw {

template <class Answer>
struct RequestWait {
  std::mutex mutex;
  std::condition_variable condition;
  bool done = false;
  Answer answer{};

  // Worker side: blocks until done, then returns the answer.
  Answer wait() {
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [this] { return done; });
    return answer;
  }
  // Main-thread side: store the answer and wake the worker.
  void complete(Answer value) {
    std::lock_guard<std::mutex> lock(mutex);
    answer = std::move(value);
    done = true;
    condition.notify_all();
  }
  // Main-thread side: wake the worker, leaving the answer as it was.
  void finish() {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    condition.notify_all();
  }
};

class ListenFor;  // a pending wait of the pipe interface

// The hand-over of one pipe request to the main thread. The pipe thread owns
// it, its mutex and its condition, and deletes them after the reply came.
struct SyncClass : public wxObject {
  wxString reply;
  std::mutex* mutex = nullptr;
  std::condition_variable* condition = nullptr;
  bool done = false;
  ListenFor* wait = nullptr;
};

}  // namespace tw
