// Memory handling of a request process: a request holds a whole granule in arrays of
// megabytes each, and the first touch of every fresh page costs a page fault (dearly so on
// virtual machines). The allocator is told to keep and reuse freed memory, and each large
// array's pages are mapped in one call before it is filled.
#ifndef HAZEVIEW_SERVER_MEMORY_TUNING_H_
#define HAZEVIEW_SERVER_MEMORY_TUNING_H_

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace hazeview {

// Largest block the allocator takes from its heap instead of mapping it on its own (the
// most the C library accepts); and how much freed memory it may keep at the top.
constexpr int kHeapBlockMaxBytes = 32 << 20;
constexpr int kKeepFreedBytes = 1 << 30;

// Makes the allocator serve blocks up to kHeapBlockMaxBytes from its heap and keep freed
// memory for later blocks, instead of mapping each large block afresh and unmapping it when
// freed: the HDF4 library frees its temporary buffers after every dataset read, and the
// arrays made after it then reuse their pages. The process lives for one request, so the
// memory kept goes back at its exit. Affects the blocks allocated after the call.
inline void tune_allocator_for_request() {
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  mallopt(M_MMAP_THRESHOLD, kHeapBlockMaxBytes);
  mallopt(M_TRIM_THRESHOLD, kKeepFreedBytes);
#endif
}

// Arrays smaller than this are left to ordinary page faults: they hold few pages.
constexpr size_t kPrefaultMinBytes = size_t{64} << 10;
// Huge pages are asked for only where at least one whole one fits.
constexpr size_t kHugePageBytes = size_t{2} << 20;
constexpr size_t kSmallPageBytes = size_t{4} << 10;

// Advises the kernel about the bytes at data, memory that is about to be written in full:
// huge pages for its 2 MiB-aligned interior, and its whole pages mapped at once. Both are
// advice only; where the kernel lacks either, the pages fault in as they are written. The
// contents are not changed.
inline void prefault_for_writing(void* data, size_t bytes) {
  if (data == nullptr || bytes < kPrefaultMinBytes) return;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t end = begin + bytes;
#ifdef MADV_HUGEPAGE
  const uintptr_t huge_begin = (begin + kHugePageBytes - 1) & ~uintptr_t{kHugePageBytes - 1};
  const uintptr_t huge_end = end & ~uintptr_t{kHugePageBytes - 1};
  if (huge_begin < huge_end) {
    madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
  }
#endif
#ifdef MADV_POPULATE_WRITE
  // Whole pages only: a partial first or last page faults in as usual when written.
  const uintptr_t page_begin = (begin + kSmallPageBytes - 1) & ~uintptr_t{kSmallPageBytes - 1};
  const uintptr_t page_end = end & ~uintptr_t{kSmallPageBytes - 1};
  if (page_begin < page_end) {
    madvise(reinterpret_cast<void*>(page_begin), page_end - page_begin, MADV_POPULATE_WRITE);
  }
#endif
}

}  // namespace hazeview

#endif  // HAZEVIEW_SERVER_MEMORY_TUNING_H_
