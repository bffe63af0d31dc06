// The transaction record: 64 signed 32-bit words describing one request (who asked, what,
// how it ended, when and for how long). Its tail is the closing reply; the whole record is
// the server log record.
#ifndef HAZEVIEW_RUNTIME_RECORD_H_
#define HAZEVIEW_RUNTIME_RECORD_H_

#include <cstdint>

namespace hazeview {

struct TransactionRecord {
  int32_t words[64] = {};
};
static_assert(sizeof(TransactionRecord) == 256, "the record is 256 bytes on the wire");

// Word indices.
constexpr int kWordClientAddress = 0;  // argument 1, network-order bytes in memory
constexpr int kWordArg2 = 1;
constexpr int kWordPeerAddress = 2;
constexpr int kWordInitials = 3;
constexpr int kWordProject = 4;
constexpr int kWordArg5 = 8;
constexpr int kWordArg6 = 9;
constexpr int kWordRequestText = 10;  // words 10-39, 120 bytes
constexpr int kRequestTextBytes = 120;
constexpr int kWordImageBytes = 40;
constexpr int kWordCpuTime = 41;
constexpr int kWordReturnCode = 42;
constexpr int kWordMessage = 43;  // words 43-60, 72 bytes
constexpr int kMessageBytes = 72;
constexpr int kWordStartDate = 61;
constexpr int kWordStartTime = 62;
constexpr int kWordEndTime = 63;

// Return codes stored in word 42.
constexpr int kReplyOk = 0;
constexpr int kReplyFailed = -30;
constexpr int kReplyAccounting = -1;
constexpr int kReplyBusy = -100;
constexpr int kReplyNoMemory = -1000;
constexpr int kReplyUnparsable = -1001;

// Returns a pointer to the record's bytes starting at word w.
inline char* record_bytes(TransactionRecord* r, int w) {
  return reinterpret_cast<char*>(&r->words[w]);
}

// Stores code in word 42 and copies message with its NUL to the start of the message
// field (cut at 71 characters); the bytes behind the NUL keep what they held.
void record_fail(TransactionRecord* r, int code, const char* message);

}  // namespace hazeview

#endif  // HAZEVIEW_RUNTIME_RECORD_H_
