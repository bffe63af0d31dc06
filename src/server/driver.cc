// The server driver: serves the one request of this process from its command line, running
// intake, admission, dataset resolution, the file list, the keyword checks, the granule
// loop, geometry and the image transfer in order, and ends it with the closing reply.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "arg/args.h"
#include "arg/argfetch.h"
#include "arg/argparse.h"
#include "runtime/admission.h"
#include "runtime/channel.h"
#include "runtime/record.h"
#include "runtime/trace.h"
#include "server/driver_internal.h"
#include "server/memory_tuning.h"
#include "server/stages.h"
#include "sitefiles/resolve.h"

namespace hazeview {
namespace {

// The integer conversion keeps the rounded value of a real that is not whole.
constexpr int kIntRounded = -102;

constexpr const char* kContextName = "MODIS.CORE";

constexpr const char* kMsgNoMemory = "Unable to allocate memory for client request";
constexpr const char* kMsgUnparsable = "Unable to parse client request";
constexpr const char* kMsgNoContext = "Failed to locate context file";
constexpr const char* kMsgNoFileList = "Failed to generate file mask list";
constexpr const char* kMsgNoFiles = "No files found matching file mask";
constexpr const char* kMsgNoPortion = "The portion of the image requested does not exist";

int integer_word(const char* text) {
  int value = 0;
  const int rc = token_to_int(text, &value);
  if (rc < 0 && rc != kIntRounded) return 0;
  return value;
}

// Ends the request with a failure reply. Returns the exit status.
int fail_request(TransactionRecord* record, int code, const char* message) {
  record_fail(record, code, message != nullptr ? message : "");
  send_closing_reply(record);
  return 0;
}

// Intake: the record from the command line, the trace level, the first admission, the
// redirection table and the request parsed into the current command. Returns 0, or the
// failure code with *message set.
int intake(char** argv, TransactionRecord* record, std::string* text, const char** message) {
  store_identity_words(argv, record);
  try {
    text->assign(argv[kServerArguments]);
  } catch (const std::bad_alloc&) {
    *message = kMsgNoMemory;
    return kReplyNoMemory;
  }
  store_request_text_blank_filled(*text, record);
  read_trace_level(text->c_str());
  tracef("%s: |%s|", kServerName, text->c_str());
  admit_request(record);
  load_redirection_table();
  // Nothing is current yet, so this frees nothing.
  arg_free(0);
  const int handle = arg_parse(text->c_str());
  if (handle <= 0 || arg_select(handle) < 0) {
    *message = kMsgUnparsable;
    return kReplyUnparsable;
  }
  return 0;
}

}  // namespace

void store_identity_words(char* const* argv, TransactionRecord* record) {
  record->words[kWordClientAddress] = integer_word(argv[1]);
  record->words[kWordImageBytes] = 0;
  record->words[kWordArg2] = leading_decimal(argv[2]);
  record->words[kWordProject] = leading_decimal(argv[4]);
  record->words[kWordArg6] = leading_decimal(argv[6]);
  record->words[kWordInitials] = integer_word(argv[3]);
  record->words[kWordArg5] = integer_word(argv[5]);
}

void store_request_text_blank_filled(const std::string& text, TransactionRecord* record) {
  char* field = record_bytes(record, kWordRequestText);
  std::memset(field, ' ', kRequestTextBytes);
  std::memcpy(field, text.data(), std::min<size_t>(text.size(), kRequestTextBytes));
  std::memset(record_bytes(record, kWordMessage), ' ', kMessageBytes);
}

void store_request_text_bounded(const std::string& text, TransactionRecord* record) {
  char* field = record_bytes(record, kWordRequestText);
  std::memset(field, '\0', kRequestTextBytes);
  // The text ends at its first NUL byte, as a C string copy would end it.
  const size_t length = std::min<size_t>(std::strlen(text.c_str()), kRequestTextBytes);
  std::memcpy(field, text.data(), length);
}

void restore_identity_words(char* const* argv, TransactionRecord* record) {
  record->words[kWordArg5] = leading_decimal(argv[5]);
  record->words[kWordInitials] = leading_decimal(argv[3]);
}

int run_server(int argc, char** argv) {
  tune_allocator_for_request();
  if (argc < kServerArguments + 1) {
    std::fprintf(stderr,
                 "usage: %s address number initials project number number request-text\n",
                 argc > 0 && argv[0] != nullptr ? argv[0] : "hazeview");
    return kExitUsage;
  }

  TransactionRecord record;
  std::string text;
  const char* message = nullptr;
  const int intake_rc = intake(argv, &record, &text, &message);
  if (intake_rc != 0) return fail_request(&record, intake_rc, message);

  const int level = read_trace_level(text.c_str());
  if (level > 0) tracef("\n\n%s   HAZEVIEW V1.0 Trace level = %d", kServerName, level);

  store_request_text_bounded(text, &record);
  restore_identity_words(argv, &record);
  admit_request(&record);

  const char* const context_names[] = {kContextName};
  if (register_context_names(context_names, 1) < 0)
    return fail_request(&record, kReplyFailed, kMsgNoContext);

  // The status is not examined: an entry that could not be found leaves the empty mask.
  DatasetEntry dataset;
  resolve_dataset(text.c_str(), &dataset);
  tracef("%s   Dataset Group = %s", kServerName, dataset.group.c_str());
  tracef("%s   File Mask = %s", kServerName, dataset.mask.c_str());

  std::unique_ptr<StringList> files = make_file_list(dataset.mask.c_str());
  if (!files) return fail_request(&record, kReplyFailed, kMsgNoFileList);
  const int file_count = strlist_count(files.get());
  if (file_count < 1) return fail_request(&record, kReplyFailed, kMsgNoFiles);
  tracef("%s   Number of Matching Files = %d", kServerName, file_count);

  ImageRequest request;
  if (read_image_request(file_count, &request, &message) != 0)
    return fail_request(&record, kReplyFailed, message);

  GranuleInfo granule;
  GranuleFields fields;
  const int loop_rc = select_granule(request, *files, &granule, &fields, &message);
  if (loop_rc == kLoopFatal) return kExitSilent;
  if (loop_rc != kLoopChosen) return fail_request(&record, kReplyFailed, message);

  ImageGeometry geometry;
  const int geometry_rc = compute_geometry(request, fields, &geometry);
  if (geometry_rc == kGeometryOutsideBounds) return kExitSilent;
  if (geometry_rc != kGeometryOk) return fail_request(&record, kReplyFailed, kMsgNoPortion);

  if (transfer_image(request, granule, &fields, geometry, &record, &message) != 0)
    return fail_request(&record, kReplyFailed, message);

  send_closing_reply(&record);
  return 0;
}

}  // namespace hazeview
