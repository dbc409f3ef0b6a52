// The process allocator (mimalloc): start-up options, collection, and a
// standard allocator for containers that should live on it.
#pragma once

#include <cstddef>
#include <new>

namespace kestrix::base {

// Turns mimalloc's decommit-on-purge off unless MIMALLOC_PURGE_DECOMMITS or
// MIMALLOC_RESET_DECOMMITS is set, so freed pages are reused without a system
// call. Called once when the Python module starts.
void configure_allocator_at_startup();
// Whether mimalloc could be loaded (else the helpers use malloc and free).
bool allocator_available();
bool allocator_purge_decommits();
void allocator_collect(bool force);

void* mi_alloc_bytes(std::size_t n);
void mi_free_bytes(void* p);

template <class T>
struct MiAllocator {
  using value_type = T;
  MiAllocator() = default;
  template <class U>
  MiAllocator(const MiAllocator<U>&) {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* p = mi_alloc_bytes(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { mi_free_bytes(p); }
  template <class U>
  bool operator==(const MiAllocator<U>&) const { return true; }
};

}  // namespace kestrix::base
