// hazeview-bench-addfield: appends a copy of one dataset of an HDF4 file under another
// name, DEFLATE-compressed like the granules' own datasets. The benchmark uses it on a copy
// of a real granule whose product version lacks one of the served fields, so that the
// server can be measured on real data of that size.
//   hazeview-bench-addfield FILE.hdf SOURCE_DATASET NEW_DATASET
// Exit status 0 when the dataset was added, 1 when it could not be, 2 for usage.

#include <cstdio>
#include <memory>

#include "server/sd_handles.h"

namespace {

using hazeview::SdDataset;
using hazeview::SdFile;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kDeflateLevel = 5;

// Copies dataset source of file to a new dataset called target. Returns false, with a
// line on standard error, when a step fails.
bool copy_dataset(int32 file, const char* source, const char* target) {
  const int32 index = SDnametoindex(file, source);
  if (index == FAIL) {
    std::fprintf(stderr, "hazeview-bench-addfield: no dataset %s\n", source);
    return false;
  }
  SdDataset in(SDselect(file, index));
  char name[H4_MAX_NC_NAME + 1] = {};
  int32 rank = 0, number_type = 0, attributes = 0;
  int32 dims[H4_MAX_VAR_DIMS] = {};
  if (in.id() == FAIL ||
      SDgetinfo(in.id(), name, &rank, dims, &number_type, &attributes) == FAIL) {
    std::fprintf(stderr, "hazeview-bench-addfield: cannot inspect %s\n", source);
    return false;
  }
  size_t count = 1;
  for (int32 i = 0; i < rank; ++i) count *= static_cast<size_t>(dims[i]);
  auto values = std::make_unique_for_overwrite<unsigned char[]>(
      count * static_cast<size_t>(DFKNTsize(number_type)));
  int32 start[H4_MAX_VAR_DIMS] = {};
  if (SDreaddata(in.id(), start, nullptr, dims, values.get()) == FAIL) {
    std::fprintf(stderr, "hazeview-bench-addfield: cannot read %s\n", source);
    return false;
  }

  SdDataset out(SDcreate(file, target, number_type, rank, dims));
  comp_info compression{};
  compression.deflate.level = kDeflateLevel;
  if (out.id() == FAIL || SDsetcompress(out.id(), COMP_CODE_DEFLATE, &compression) == FAIL ||
      SDwritedata(out.id(), start, nullptr, dims, values.get()) == FAIL) {
    std::fprintf(stderr, "hazeview-bench-addfield: cannot write %s\n", target);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: hazeview-bench-addfield FILE.hdf SOURCE_DATASET NEW_DATASET\n");
    return kExitUsage;
  }
  SdFile file(SDstart(argv[1], DFACC_WRITE));
  if (file.id() == FAIL) {
    std::fprintf(stderr, "hazeview-bench-addfield: cannot open %s for writing\n", argv[1]);
    return kExitFailed;
  }
  return copy_dataset(file.id(), argv[2], argv[3]) ? kExitOk : kExitFailed;
}
