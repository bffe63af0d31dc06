// Move-only owners of HDF4 SD identifiers: a file from SDstart (closed with SDend) and a
// dataset from SDselect or SDcreate (released with SDendaccess). Used by the granule reader,
// the synthetic granule writer and the benchmark helpers.
#ifndef HAZEVIEW_SERVER_SD_HANDLES_H_
#define HAZEVIEW_SERVER_SD_HANDLES_H_

#include <mfhdf.h>

#include <utility>

namespace hazeview {

// Owns one identifier; Close is the library call that gives it back.
template <intn (*Close)(int32)>
class SdHandle {
 public:
  explicit SdHandle(int32 id = FAIL) : id_(id) {}
  ~SdHandle() {
    if (id_ != FAIL) Close(id_);
  }
  SdHandle(const SdHandle&) = delete;
  SdHandle& operator=(const SdHandle&) = delete;
  SdHandle(SdHandle&& other) noexcept : id_(std::exchange(other.id_, FAIL)) {}
  SdHandle& operator=(SdHandle&& other) noexcept {
    if (this != &other) {
      if (id_ != FAIL) Close(id_);
      id_ = std::exchange(other.id_, FAIL);
    }
    return *this;
  }

  // Returns the identifier (FAIL when none is held).
  int32 id() const { return id_; }
  // Returns the identifier and gives up ownership: it is no longer closed here.
  int32 release() { return std::exchange(id_, FAIL); }
  // Gives the identifier back now. Returns false when the library reports a failure (for a
  // written file: its data may not have been flushed).
  bool close() {
    const int32 id = std::exchange(id_, FAIL);
    return id == FAIL || Close(id) != FAIL;
  }

 private:
  int32 id_;
};

using SdFile = SdHandle<SDend>;
using SdDataset = SdHandle<SDendaccess>;

}  // namespace hazeview

#endif  // HAZEVIEW_SERVER_SD_HANDLES_H_
