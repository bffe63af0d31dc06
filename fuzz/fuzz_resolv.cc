// Fuzz target: the dataset table RESOLV.SRV as dataset resolution reads it, line by line in
// pieces of at most 999 characters, for a request that names a group and descriptor.
// Input: the first line is the request text (at most 200 bytes), the rest is the file.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "arg/argparse.h"
#include "arg/args.h"
#include "fuzz_support.h"
#include "server/dataset_internal.h"
#include "server/stages.h"
#include "sitefiles/resolve.h"

namespace hazeview::fuzz {
namespace {

constexpr size_t kMaxRequestLine = 200;
// A MASK comes from one line piece; each of its at most three date templates may grow by
// two characters when the request's day has a year of more than four digits.
constexpr size_t kMaxMask = 999 + 3 * 2;

bool one_of(int code, std::initializer_list<int> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Statuses after which MASK was read from the matching line.
bool mask_was_read(int status) {
  return one_of(status, {kResolveFound, kResolveBadR1, kResolveBadR2, kResolveBadRt,
                         kResolveNoDay});
}

void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  setenv("VXPATH", scratch_dir().c_str(), 1);
  unsetenv("ORVE_LOGGING");
}

}  // namespace
}  // namespace hazeview::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hazeview;
  using namespace hazeview::fuzz;
  setup_once();
  std::string request, table;
  split_first_line(data, size, kMaxRequestLine, &request, &table);
  request = as_text(reinterpret_cast<const uint8_t*>(request.data()), request.size());

  arg_reset_for_test();
  arg_parse_reset_for_test();
  sitefiles_reset_for_test();
  write_scratch_file("RESOLV.SRV", reinterpret_cast<const uint8_t*>(table.data()), table.size());

  DatasetEntry entry;
  const int status = resolve_dataset(request.c_str(), &entry);
  check(one_of(status, {kResolveFound, kResolveNoText, kResolveUnparsable, kResolveNoGroup,
                        kResolveNoDescriptor, kResolveNoEntry, kResolveBadLine, kResolveBadN1,
                        kResolveBadN2, kResolveBadK, kResolveBadType, kResolveBadC, kResolveBadQ,
                        kResolveBadR1, kResolveBadR2, kResolveBadRt, kResolveNoMemory,
                        kResolveNotLocated, kResolveNotOpened, kResolveBadMask, kResolveNoDay}),
        "resolution returns one of its statuses");
  check(status != kResolveNotLocated && status != kResolveNotOpened,
        "an existing table is located and opened");
  if (!mask_was_read(status)) check(entry.mask.empty(), "no mask without a matching entry");
  check(entry.mask.size() <= kMaxMask && entry.q.size() <= kMaxMask,
        "a field is never longer than a line piece");
  check(entry.rt == 0 || entry.rt == 1, "the RT flag is 0 or 1");

  // The template filler on the mask, with a day taken from the input and as absent.
  std::string text = entry.mask;
  const int day = size >= 4 ? static_cast<int>(data[size - 1] | data[size - 2] << 8 |
                                               (data[size - 3] & 0x3f) << 16)
                            : 2005123;
  const int filled = expand_date_templates(day, true, &text);
  check(filled >= 0 && filled <= 3, "0 to 3 templates filled for a given day");
  std::string unchanged = entry.mask;
  const int absent = expand_date_templates(day, false, &unchanged);
  check(absent == 0 || absent == kResolveNoDay, "without a day: 0 or -50");
  check(unchanged == entry.mask, "without a day the text is left as it was");

  arg_reset_for_test();
  return 0;
}
