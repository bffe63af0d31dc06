// Admission and logging: the start stamp, the accounting checks against the site's
// accounting files, the busy throttle, the refusal and the server log writer.

#include "runtime/admission.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "arg/argfetch.h"
#include "arg/argparse.h"
#include "arg/args.h"
#include "arg/clock.h"
#include "arg/fs.h"
#include "runtime/channel.h"
#include "runtime/trace.h"
#include "sitefiles/resolve.h"

namespace hazeview {
namespace {

constexpr char kLoggingVariable[] = "ORVE_LOGGING";
constexpr char kThrottleVariable[] = "ORVE_THROTTLE";
constexpr char kProcessListCommand[] = "/bin/ps -e";
constexpr char kServerLog[] = "SERVER.LOG";
constexpr char kDefaultName[] = "ERROR";
constexpr char kAccountingMessage[] = "Accounting data was not valid";
constexpr char kBusyMessage[] = "Server busy, try again later";
constexpr char kSyslogIdentity[] = "vxserv";
constexpr char kSyslogFormat[] = "Unable to write ORVE log record: %m";
constexpr int kCyydddBase = 1900000;
constexpr mode_t kLogMode = 0666;
constexpr int kAccountingPiece = 200;  // fgets size: at most 199 characters per piece
constexpr int kProcessPiece = 500;     // at most 499 characters per piece
constexpr unsigned char kLoopback[4] = {127, 0, 0, 1};

// File-name suffix of each accounting kind, indexed by kind.
constexpr const char* kKindSuffixes[] = {"IP", "USR", "PRJ"};

constexpr const char* kServerNames[] = {"serv", "aget", "gget", "AGET", "GGET"};

// Record words rewritten into network order by the log writer (42 is the closing reply's).
constexpr int kLogSwappedWords[] = {kWordArg6, kWordImageBytes, kWordCpuTime,
                                    kWordStartDate, kWordStartTime, kWordEndTime};

struct AdmissionState {
  std::clock_t start_clock = 0;
  int log_failure_errno = 0;
};

AdmissionState& admission_state() {
  static AdmissionState a;
  return a;
}

struct FileCloser {
  std::FILE* f;
  ~FileCloser() {
    if (f != nullptr) std::fclose(f);
  }
};

// Peer address of descriptor 0 in network order; 0 when descriptor 0 is not an IPv4
// socket or its peer cannot be had.
int32_t peer_address() {
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  struct sockaddr_storage addr;
  socklen_t len = sizeof addr;
  if (getpeername(STDIN_FILENO, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family != AF_INET) return 0;
  int32_t value;
  std::memcpy(&value, &reinterpret_cast<const struct sockaddr_in*>(&addr)->sin_addr.s_addr,
              sizeof value);
  return value;
}

uint32_t reversed(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

// Letters, digits and punctuation: the visible ASCII characters.
bool is_visible(unsigned char c) { return c > 0x20 && c < 0x7f; }

size_t visible_prefix(const char* text, size_t max) {
  size_t i = 0;
  while (i < max && is_visible(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

bool address_matches(const char* line, const TransactionRecord* record) {
  // Both conversions stop at white space; a missing mask means the exact address.
  in_addr_t address = inet_addr(line);
  const char* blank = std::strchr(line, ' ');
  in_addr_t mask = blank != nullptr ? inet_addr(blank + 1) : INADDR_NONE;
  uint32_t peer = static_cast<uint32_t>(record->words[kWordPeerAddress]);
  return (peer & mask) == address;
}

bool user_matches(const char* line, const TransactionRecord* record) {
  const char* initials = reinterpret_cast<const char*>(&record->words[kWordInitials]);
  size_t initials_len = visible_prefix(initials, strnlen(initials, sizeof(int32_t)));
  size_t line_len = visible_prefix(line, std::strlen(line));
  return line_len == initials_len && std::memcmp(line, initials, line_len) == 0;
}

bool project_matches(const char* line, const TransactionRecord* record) {
  uint32_t number = static_cast<uint32_t>(leading_decimal(line));
  return reversed(number) == static_cast<uint32_t>(record->words[kWordProject]);
}

// Text of a positional argument of the table under handle, or the default name.
std::string positional(int handle, int position) {
  const char* value = nullptr;
  if (handle > 0) arg_fetch_text(handle, "", position, kDefaultName, &value);
  return value != nullptr ? std::string(value) : std::string(kDefaultName);
}

void system_log_fallback(int error) {
  admission_state().log_failure_errno = error;
  pid_t pid = fork();
  if (pid == 0) {
    errno = error;
    openlog(kSyslogIdentity, LOG_CONS, LOG_USER);
    errno = error;  // %m reports the failed open or write
    syslog(LOG_WARNING | LOG_LOCAL0, kSyslogFormat);
    closelog();
    _exit(1);
  }
  // The server does not wait: the message is a side matter, the request is done.
}

}  // namespace

bool logging_active() { return std::getenv(kLoggingVariable) != nullptr; }

bool client_is_local(const TransactionRecord* record) {
  return record != nullptr &&
         std::memcmp(&record->words[kWordClientAddress], kLoopback, sizeof kLoopback) == 0;
}

void stamp_start(TransactionRecord* record) {
  if (record == nullptr || !logging_active() || client_is_local(record)) return;
  record->words[kWordPeerAddress] = peer_address();
  // The clock stores nothing when it cannot be read, so the words keep their values then.
  if (current_day_time(&record->words[kWordStartDate], &record->words[kWordStartTime]) == 0) {
    record->words[kWordStartDate] -= kCyydddBase;
  }
  admission_state().start_clock = std::clock();
}

bool accounting_line_matches(int kind, const char* line, const TransactionRecord* record) {
  if (line == nullptr || record == nullptr) return false;
  switch (kind) {
    case kAccountAddresses: return address_matches(line, record);
    case kAccountUsers: return user_matches(line, record);
    case kAccountProjects: return project_matches(line, record);
    default: return false;
  }
}

int accounting_file_result(int kind, const char* name, const TransactionRecord* record) {
  // The names are built from the request's group and descriptor: one holding a "/" must
  // never reach the file system as a path.
  if (name == nullptr || std::strchr(name, '/') != nullptr) return kAccountUnreadable;
  const char* path = resolve_file_name(name);
  if (path == nullptr) return kAccountUnreadable;
  FileCloser file{std::fopen(path, "re")};
  if (file.f == nullptr) return kAccountUnreadable;
  char piece[kAccountingPiece];
  while (std::fgets(piece, sizeof piece, file.f) != nullptr) {
    if (piece[0] == '*' || piece[0] == '#' || piece[0] == '\n') continue;
    if (accounting_line_matches(kind, piece, record)) return kAccountMatched;
  }
  return kAccountNoMatch;
}

bool accounting_decision(int first, int second, int third) {
  const int results[] = {first, second, third};
  bool any_read = false;
  for (int r : results) {
    if (r == kAccountMatched) return true;
    if (r > 0) any_read = true;
  }
  return !any_read;
}

bool accounting_check(int kind, const std::string& group, const std::string& descriptor,
                      const TransactionRecord* record) {
  if (kind < kAccountAddresses || kind > kAccountProjects || record == nullptr) return false;
  const std::string suffix = kKindSuffixes[kind];
  const std::string names[] = {group + "." + descriptor + "." + suffix, group + "." + suffix,
                               "SERVER." + suffix};
  int results[3];
  for (int i = 0; i < 3; ++i) {
    const char* name = names[i].c_str();
    results[i] = accounting_file_result(kind, name, record);
    if (kind == kAccountUsers) {
      // The initials text runs on into word 4 when all four bytes are set; words 5 to 7
      // are always 0, so it ends there at the latest.
      const char* text = reinterpret_cast<const char*>(&record->words[kWordInitials]);
      int len = static_cast<int>(strnlen(text, 5 * sizeof(int32_t)));
      tracef("FILE %s: %.*s (%i)", name, len, text, results[i]);
    } else {
      int word = kind == kAccountAddresses ? record->words[kWordPeerAddress]
                                           : record->words[kWordProject];
      tracef("FILE %s: %i (%i)", name, word, results[i]);
    }
  }
  return accounting_decision(results[0], results[1], results[2]);
}

void request_group_and_descriptor(const TransactionRecord* record, std::string* group,
                                  std::string* descriptor) {
  *group = kDefaultName;
  *descriptor = kDefaultName;
  if (record == nullptr) return;
  std::string text = text_copy(reinterpret_cast<const char*>(&record->words[kWordRequestText]),
                               kRequestTextBytes);
  int handle = arg_parse(text.c_str());
  *group = positional(handle, 0);
  *descriptor = positional(handle, 1);
  if (handle > 0) arg_free(handle);
  if (group->find('.') != std::string::npos) {
    ArgDelimiters dots;
    dots.blanks = ".";
    dots.keyword_marks = dots.separators = dots.group_openers = dots.group_closers = "~";
    dots.quote_openers = dots.quote_closers = dots.escapes = "~";
    dots.default_marker = dots.marker_text = "~";
    int parts = arg_parse_with(group->c_str(), &dots, nullptr);
    *group = positional(parts, 1);
    if (parts > 0) arg_free(parts);
  }
}

int count_server_lines(std::FILE* in) {
  if (in == nullptr) return 0;
  int count = 0;
  char piece[kProcessPiece];
  while (std::fgets(piece, sizeof piece, in) != nullptr) {
    for (const char* name : kServerNames) {
      if (std::strstr(piece, name) != nullptr) {
        ++count;
        break;
      }
    }
  }
  return count;
}

bool throttle_busy(int limit) {
  std::FILE* list = popen(kProcessListCommand, "r");
  if (list == nullptr) return true;  // a machine that cannot list its processes is busy
  int count = count_server_lines(list);
  pclose(list);
  return count >= limit;
}

void admit_request(TransactionRecord* record) {
  if (record == nullptr) return;
  if (logging_active()) {
    if (client_is_local(record)) return;
    stamp_start(record);
    std::string group;
    std::string descriptor;
    request_group_and_descriptor(record, &group, &descriptor);
    for (int kind : {kAccountAddresses, kAccountUsers, kAccountProjects}) {
      if (!accounting_check(kind, group, descriptor, record)) {
        reject_request(record, kRejectAccounting);
      }
    }
  }
  const char* throttle = std::getenv(kThrottleVariable);
  if (throttle != nullptr && throttle_busy(leading_decimal(throttle))) {
    reject_request(record, kRejectBusy);
  }
}

void reject_request(TransactionRecord* record, int kind) {
  stamp_start(record);
  if (kind == kRejectBusy) {
    record_fail(record, kReplyBusy, kBusyMessage);
  } else {
    record_fail(record, kReplyAccounting, kAccountingMessage);
  }
  send_closing_reply(record);
  std::exit(0);
}

void write_log_record(TransactionRecord* record) {
  if (record == nullptr || !logging_active() || client_is_local(record)) return;
  int now = 0;
  if (current_time(&now) == 0) record->words[kWordEndTime] = now;
  // Unsigned arithmetic keeps a wrapped clock from giving a negative time.
  unsigned long ticks = static_cast<unsigned long>(std::clock()) -
                        static_cast<unsigned long>(admission_state().start_clock);
  record->words[kWordCpuTime] =
      static_cast<int32_t>(ticks / static_cast<unsigned long>(CLOCKS_PER_SEC / 100));
  for (int w : kLogSwappedWords) swap_words(&record->words[w], 1);

  const char* path = resolve_file_name(kServerLog);
  if (path == nullptr) {
    system_log_fallback(ENOENT);
    return;
  }
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogMode);
  if (fd < 0) {
    system_log_fallback(errno);
    return;
  }
  // One write of the whole record: concurrent servers append without interleaving.
  ssize_t written = write(fd, record->words, sizeof record->words);
  int error = errno;
  close(fd);
  if (written != static_cast<ssize_t>(sizeof record->words)) system_log_fallback(error);
}

int log_failure_errno_for_test() { return admission_state().log_failure_errno; }

void admission_reset_for_test() { admission_state() = AdmissionState(); }

}  // namespace hazeview
