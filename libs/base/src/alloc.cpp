// mimalloc is reached through dlopen with local symbol scope rather than by
// linking it. The Debian library overrides malloc and operator new; linked
// into an extension module it would be loaded in the same group as
// libstdc++, rebind libstdc++'s operator new/delete and make frees of memory
// that other extensions allocated earlier crash. Loaded locally, only the
// calls below reach it. When the library is missing, plain malloc serves.
#include "kestrix/base/alloc.h"

#include <dlfcn.h>
#include <mimalloc.h>

#include <cstdlib>

#include "kestrix/base/env.h"

namespace kestrix::base {
namespace {

// The option that decides whether freed memory is decommitted: named
// purge_decommits from mimalloc 2.1, allow_decommit before.
#if MI_MALLOC_VERSION >= 210
constexpr mi_option_t kPurgeDecommits = mi_option_purge_decommits;
#else
constexpr mi_option_t kPurgeDecommits = mi_option_allow_decommit;
#endif

struct Mimalloc {
  void* (*malloc)(std::size_t) = nullptr;
  void (*free)(void*) = nullptr;
  void (*option_disable)(mi_option_t) = nullptr;
  bool (*option_is_enabled)(mi_option_t) = nullptr;
  void (*collect)(bool) = nullptr;
  bool loaded() const { return malloc && free && option_disable && option_is_enabled && collect; }
};

const Mimalloc& mimalloc() {
  static const Mimalloc m = [] {
    Mimalloc out;
    void* lib = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) lib = dlopen("libmimalloc.so", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return out;
    out.malloc = reinterpret_cast<void* (*)(std::size_t)>(dlsym(lib, "mi_malloc"));
    out.free = reinterpret_cast<void (*)(void*)>(dlsym(lib, "mi_free"));
    out.option_disable = reinterpret_cast<void (*)(mi_option_t)>(dlsym(lib, "mi_option_disable"));
    out.option_is_enabled = reinterpret_cast<bool (*)(mi_option_t)>(dlsym(lib, "mi_option_is_enabled"));
    out.collect = reinterpret_cast<void (*)(bool)>(dlsym(lib, "mi_collect"));
    if (!out.loaded()) out = Mimalloc{};
    return out;
  }();
  return m;
}

}  // namespace

bool allocator_available() { return mimalloc().loaded(); }

void configure_allocator_at_startup() {
  if (!allocator_available()) return;
  if (!env_present("MIMALLOC_PURGE_DECOMMITS") && !env_present("MIMALLOC_RESET_DECOMMITS")) {
    mimalloc().option_disable(kPurgeDecommits);
  }
}

bool allocator_purge_decommits() {
  return allocator_available() && mimalloc().option_is_enabled(kPurgeDecommits);
}

void allocator_collect(bool force) {
  if (allocator_available()) mimalloc().collect(force);
}

void* mi_alloc_bytes(std::size_t n) {
  return allocator_available() ? mimalloc().malloc(n) : std::malloc(n);
}

void mi_free_bytes(void* p) {
  if (allocator_available()) mimalloc().free(p);
  else std::free(p);
}

}  // namespace kestrix::base
