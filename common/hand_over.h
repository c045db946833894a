#pragma once
// Ownership that travels with a bus event: a found server's new transport, a
// rendezvous socket. Every copy of the value (the poster's, the queued event's,
// the handler's) shares one holder; the handler take()s the object, and when
// nobody did, the last copy to go frees it — an event that found no handler
// leaks nothing and frees nothing twice.
#include <atomic>
#include <memory>

namespace tw {

template <class T>
class HandOver {
 public:
  HandOver() = default;
  // U is complete here (at the poster), so the deleter knows how to delete it
  // even where T is only declared.
  template <class U>
  explicit HandOver(U* object)
      : holder_(object ? std::make_shared<Holder>(static_cast<T*>(object),
                                                  [](T* p) { delete static_cast<U*>(p); })
                       : nullptr) {}

  // The object, now the caller's; nullptr when there was none or it was taken.
  T* take() { return holder_ ? holder_->object.exchange(nullptr) : nullptr; }
  // The object while nobody has taken it; ownership stays with the holder.
  T* peek() const { return holder_ ? holder_->object.load() : nullptr; }

 private:
  struct Holder {
    Holder(T* p, void (*d)(T*)) : object(p), deleter(d) {}
    ~Holder() {
      if (T* p = object.load()) deleter(p);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    std::atomic<T*> object;
    void (*deleter)(T*);
  };
  std::shared_ptr<Holder> holder_;
};

// The same for a socket descriptor: closed by the last copy unless taken.
class SocketHandOver {
 public:
  SocketHandOver() = default;
  explicit SocketHandOver(int fd);

  // The descriptor, now the caller's; -1 when there was none or it was taken.
  int take();
  int peek() const;

 private:
  struct Holder {
    explicit Holder(int f) : fd(f) {}
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    std::atomic<int> fd;
  };
  std::shared_ptr<Holder> holder_;
};

}  // namespace tw
