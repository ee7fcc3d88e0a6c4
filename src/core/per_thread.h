#pragma once
// A value of its own for each thread: made on the thread's first use, destroyed when the thread ends.
//
// Used instead of a `thread_local` object with a destructor: with MinGW-w64's emulated thread-local storage
// (the Windows build) the storage of such an object is freed before its destructor runs at thread exit
// (GCC bug 80816), so the destructor works on freed memory and corrupts the heap of every thread that ends.
// Qt keeps these values in the thread's own data and destroys them in the proper order.
#include <QThreadStorage>
#include <utility>

namespace quillan {

template <typename T>
class PerThread {
public:
    // The calling thread's value, made by `make()` the first time this thread asks.
    template <typename Make>
    T& get(Make&& make) {
        T* value = storage_.localData();
        if (value == nullptr) {
            value = new T(std::forward<Make>(make)());
            storage_.setLocalData(value);  // deleted when the thread ends
        }
        return *value;
    }
    T& get() {
        return get([] { return T(); });
    }

private:
    QThreadStorage<T*> storage_;
};

}  // namespace quillan
