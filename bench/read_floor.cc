// hazeview-bench-floor: the least a server process must do to serve a granule. Opens the
// HDF4 file and reads the six served datasets whole with SDreaddata, and nothing else: no
// scaling, no search, no output, no closing. Latitude and longitude are kept; the aerosol
// datasets share one buffer. The benchmark times this process against the server.
//   hazeview-bench-floor GRANULE.hdf
// Exit status 0 when all six were read, 1 when one is missing or a read fails, 2 for usage.
#include <mfhdf.h>

#include <cstdio>
#include <iterator>
#include <memory>

#include "server/memory_tuning.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kFieldNames[] = {
    "Latitude",
    "Longitude",
    "Optical_Depth_Land_And_Ocean",
    "Optical_Depth_Ratio_Small_Land_And_Ocean",
    "Corrected_Optical_Depth_Land",
    "Effective_Optical_Depth_Average_Ocean",
};

// Room for the values of a dataset as stored (the file's number type); it grows when a
// larger dataset comes and is otherwise reused.
class Buffer {
 public:
  // Returns room for bytes bytes (contents undefined).
  unsigned char* reserve(size_t bytes) {
    if (bytes > size_) {
      values_.reset();
      // Left uninitialised, the read fills every byte; the pages are prepared as the
      // server prepares its arrays.
      values_ = std::make_unique_for_overwrite<unsigned char[]>(bytes);
      size_ = bytes;
      hazeview::prefault_for_writing(values_.get(), bytes);
    }
    return values_.get();
  }

 private:
  std::unique_ptr<unsigned char[]> values_;
  size_t size_ = 0;
};

// Reads the dataset called name whole into buffer. Returns false when the dataset is
// absent or cannot be read.
bool read_dataset(int32 file, const char* name, Buffer* buffer) {
  const int32 index = SDnametoindex(file, name);
  if (index == FAIL) return false;
  const int32 sds = SDselect(file, index);
  if (sds == FAIL) return false;
  char found[H4_MAX_NC_NAME + 1] = {};
  int32 rank = 0, number_type = 0, attributes = 0;
  int32 dims[H4_MAX_VAR_DIMS] = {};
  bool ok = SDgetinfo(sds, found, &rank, dims, &number_type, &attributes) != FAIL;
  if (ok) {
    size_t count = 1;
    for (int32 i = 0; i < rank; ++i) count *= static_cast<size_t>(dims[i]);
    const size_t bytes = count * static_cast<size_t>(DFKNTsize(number_type));
    int32 start[H4_MAX_VAR_DIMS] = {};
    ok = SDreaddata(sds, start, nullptr, dims, buffer->reserve(bytes)) != FAIL;
  }
  SDendaccess(sds);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hazeview-bench-floor GRANULE.hdf\n");
    return kExitUsage;
  }
  // The server's memory handling, so that the floor differs from it only in the work done.
  hazeview::tune_allocator_for_request();
  const int32 file = SDstart(argv[1], DFACC_READ);
  if (file == FAIL) {
    std::fprintf(stderr, "hazeview-bench-floor: cannot open %s\n", argv[1]);
    return kExitFailed;
  }
  // The least memory any server touches to have read the granule: latitude and longitude
  // are kept (they are needed to the end), the four aerosol datasets go through one
  // buffer in turn.
  Buffer latitude, longitude, aerosol;
  Buffer* const buffers[] = {&latitude, &longitude, &aerosol, &aerosol, &aerosol, &aerosol};
  static_assert(std::size(buffers) == std::size(kFieldNames));
  int status = kExitOk;
  for (size_t i = 0; i < std::size(kFieldNames); ++i) {
    const char* name = kFieldNames[i];
    if (!read_dataset(file, name, buffers[i])) {
      std::fprintf(stderr, "hazeview-bench-floor: %s: cannot read %s\n", argv[1], name);
      status = kExitFailed;
    }
  }
  // The file is left open, as the server leaves its chosen granule open: the process's
  // exit releases it.
  return status;
}
