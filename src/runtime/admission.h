// Admission and logging: accounting checks of the client's address, initials and project
// against the site's accounting files, the busy throttle, the refusal, and the 256-byte
// record appended to SERVER.LOG (with a system-log message when that fails).
#ifndef HAZEVIEW_RUNTIME_ADMISSION_H_
#define HAZEVIEW_RUNTIME_ADMISSION_H_

#include <cstdio>
#include <string>

#include "runtime/record.h"

namespace hazeview {

// True when ORVE_LOGGING is defined (any value, empty included).
bool logging_active();
// True when word 0 is 127.0.0.1 in network order.
bool client_is_local(const TransactionRecord* record);

// Runs the admission sequence. Returns when admitted; a refused request gets its closing
// reply and the process ends with status 0.
void admit_request(TransactionRecord* record);
// Start stamp (peer address, start date and time, processor clock) when logging is active
// and the client is not local.
void stamp_start(TransactionRecord* record);
// Kinds of refusal.
constexpr int kRejectAccounting = 0;
constexpr int kRejectBusy = 1;
// Stamps, stores the code and message, sends the closing reply, exits with status 0.
[[noreturn]] void reject_request(TransactionRecord* record, int kind);
// Appends the record to SERVER.LOG when logging is active and the client is not local:
// sets words 63 (end time) and 41 (processor time), converts words 9, 40, 41, 61, 62 and 63
// to network order, and writes the 256 bytes in one append. When that fails a child
// process reports it to the system log; the caller carries on either way.
void write_log_record(TransactionRecord* record);

// ---- the pieces of admission, each usable on its own ----

// Kinds of accounting check, in the order admission runs them.
constexpr int kAccountAddresses = 0;  // files *.IP, compared with word 2
constexpr int kAccountUsers = 1;      // files *.USR, compared with word 3
constexpr int kAccountProjects = 2;   // files *.PRJ, compared with word 4
// Results of reading one accounting file.
constexpr int kAccountMatched = 0;      // a line matched
constexpr int kAccountNoMatch = 1;      // read, and no line matched
constexpr int kAccountUnreadable = -1;  // the name did not resolve or the file did not open

// True when one line of an accounting file of the given kind matches the record.
bool accounting_line_matches(int kind, const char* line, const TransactionRecord* record);
// Reads the accounting file called name (resolved as a site file). Returns
// kAccountMatched, kAccountNoMatch or kAccountUnreadable; a name with a "/" is never taken
// as a path and gives kAccountUnreadable.
int accounting_file_result(int kind, const char* name, const TransactionRecord* record);
// The decision over the three results of one kind: true (passes) when any result is
// kAccountMatched, false when none matched and any file was read, true when none was read.
bool accounting_decision(int first, int second, int third);
// Runs one kind's check over G.D.x, G.x and SERVER.x and writes a trace line per file.
// Returns true when the check passes.
bool accounting_check(int kind, const std::string& group, const std::string& descriptor,
                      const TransactionRecord* record);
// Stores the dataset group and descriptor of the request text held in words 10-39:
// positional arguments 0 and 1, "ERROR" when absent. A group with a period is replaced by
// the text after its first period, up to the next one ("ERROR" when there is none).
void request_group_and_descriptor(const TransactionRecord* record, std::string* group,
                                  std::string* descriptor);

// Returns the number of pieces (lines, cut at 499 characters) read from in that contain
// "serv", "aget", "gget", "AGET" or "GGET".
int count_server_lines(std::FILE* in);
// True when the process table ("/bin/ps -e") holds limit or more matching lines, or when
// it cannot be read.
bool throttle_busy(int limit);

// Test hooks: errno of the last failed log write (0 when none since the reset), and a
// reset of the start-stamp clock and that value.
int log_failure_errno_for_test();
void admission_reset_for_test();

}  // namespace hazeview

#endif  // HAZEVIEW_RUNTIME_ADMISSION_H_
