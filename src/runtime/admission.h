// Admission and logging: accounting checks of the client's address, initials and project
// against the site's accounting files, the busy throttle, the refusal, and the 256-byte
// record appended to SERVER.LOG (with a system-log message when that fails).
#ifndef HAZEVIEW_RUNTIME_ADMISSION_H_
#define HAZEVIEW_RUNTIME_ADMISSION_H_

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
// Appends the record to SERVER.LOG when logging is active and the client is not local.
void write_log_record(TransactionRecord* record);

}  // namespace hazeview

#endif  // HAZEVIEW_RUNTIME_ADMISSION_H_
