// Fuzz target: the accounting files (client addresses, user initials, project numbers) as
// admission reads them, in pieces of at most 199 characters, against a client's record.
// Input: byte 0 picks the kind, bytes 1 to 12 are record words 2 (peer address), 3
// (initials) and 4 (project) as they sit in memory, the rest is the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "runtime/admission.h"
#include "runtime/record.h"
#include "runtime/trace.h"
#include "sitefiles/resolve.h"

namespace hazeview::fuzz {
namespace {

constexpr size_t kRecordBytes = 12;
constexpr size_t kPieceChars = 199;  // the file is read in pieces of at most this many
constexpr const char* kFileNames[] = {"SERVER.IP", "SERVER.USR", "SERVER.PRJ"};

void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  setenv("VXPATH", scratch_dir().c_str(), 1);
}

// The result the file reader owes: the file's pieces as a line reader with a 200-byte
// buffer returns them (up to and including a line feed, at most 199 characters), comment
// pieces skipped, each handed to the line matcher.
int expected_result(int kind, const std::string& file, const TransactionRecord& record) {
  size_t at = 0;
  while (at < file.size()) {
    size_t end = at;
    while (end < file.size() && end - at < kPieceChars) {
      if (file[end++] == '\n') break;
    }
    const std::string piece = file.substr(at, end - at);
    at = end;
    const char first = piece[0];
    if (first == '*' || first == '#' || first == '\n') continue;
    if (accounting_line_matches(kind, piece.c_str(), &record)) return kAccountMatched;
  }
  return kAccountNoMatch;
}

}  // namespace
}  // namespace hazeview::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hazeview;
  using namespace hazeview::fuzz;
  if (size < 1 + kRecordBytes) return 0;
  setup_once();
  set_trace_level(0);
  sitefiles_reset_for_test();

  const int kind = data[0] % 3;
  TransactionRecord record;
  std::memcpy(&record.words[kWordPeerAddress], data + 1, kRecordBytes);
  const std::string file(reinterpret_cast<const char*>(data) + 1 + kRecordBytes,
                         size - 1 - kRecordBytes);
  write_scratch_file(kFileNames[kind], reinterpret_cast<const uint8_t*>(file.data()), file.size());

  const int result = accounting_file_result(kind, kFileNames[kind], &record);
  check(result == kAccountMatched || result == kAccountNoMatch, "an existing file is read");
  check(result == expected_result(kind, file, record),
        "the file matches exactly when one of its pieces does");
  // Only the server-wide file exists: the check passes exactly when it lists the client.
  check(accounting_check(kind, "GROUP", "DESCR", &record) == (result == kAccountMatched),
        "the decision follows the one readable file");
  sitefiles_reset_for_test();
  return 0;
}
