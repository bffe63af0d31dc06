/*
 * Decodes what the server sends for one request. The stream is a big-endian total size, that many
 * image bytes and then a 96-byte closing reply. read_stream reads the size word, reads exactly the
 * bytes it implies and passes the whole buffer to decode_stream. decode_stream checks the frame,
 * copies the image bytes and runs decode_image, then decode_reply. decode_image computes every
 * block size from directory and navigation words and compares it with the offsets and the total
 * before it reads any block. Character words keep their bytes as sent and numeric words are
 * converted from big-endian. Each failure goes through fail, which sets *error and returns -1.
 */
#include "client/image_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace hazeview {

namespace {

// Frame of the image: byte offsets count from the first directory byte.
constexpr int64_t kTotalSizeBytes = 4;
// Navigation follows the directory directly, so its offset equals the directory's 256 bytes, and
// the calibration block (when present) starts at 256 + 512.
constexpr int64_t kDirectoryWords = 64;
constexpr int64_t kDirectoryBytes = 256;
constexpr int64_t kNavigationWords = 128;
constexpr int64_t kNavigationBytes = 512;
constexpr int64_t kNavigationOffset = kDirectoryBytes;
constexpr int64_t kCalibrationOffset = kDirectoryBytes + kNavigationBytes;  // 768
constexpr int64_t kReplyBytes = 96;

// Directory words.
constexpr int kDirLines = 8;
constexpr int kDirElements = 9;
constexpr int kDirBytesPerValue = 10;
constexpr int kDirBands = 13;
constexpr int kDirPrefix = 14;
// Word 20 is kept as characters only when all four of its bytes look like text; otherwise it is
// read as a number.
constexpr int kDirTextWord20 = 20;
constexpr int kDirDataOffset = 33;
constexpr int kDirNavigationOffset = 34;
constexpr int kDirAuxOffset = 59;
constexpr int kDirAuxEntries = 60;
constexpr int kDirCalibrationOffset = 62;
// Words sent as their characters, never converted.
constexpr int kDirTextWords[] = {24, 25, 26, 27, 28, 29, 30, 31, 51, 52, 55, 56, 57};

// Navigation words: 0 and 1 are text.
constexpr int kNavFirstNumeric = 2;
// The geolocation grid; each auxiliary entry holds one float per grid point, so 4 x lines x
// elements value bytes.
constexpr int kNavGeoLines = 65;
constexpr int kNavGeoElements = 66;

// Auxiliary entries.
constexpr int64_t kAuxEntryCount = 2;
// Compared as a big-endian word, so the entry must start with the bytes 04 03 02 01.
constexpr uint32_t kAuxEntryMark = 0x04030201;
constexpr int64_t kAuxFixedHeaderBytes = 16;  // mark, entry length, name length, value bytes
constexpr int64_t kAuxMaxNameBytes = 12;
// Sixteen fixed bytes plus the padded name: 8 bytes for "LATITUDE" and 12 for the nine characters
// of "LONGITUDE", since name lengths are whole groups of four.
constexpr int64_t kAuxHeadersBytes = 24 + 28;  // latitude and longitude entry headers
constexpr int kMaxBandsInMap = 64;

// Closing reply layout.
constexpr size_t kReplyCpuTime = 4;
// Cpu time and code are read big-endian; the words from offset 84 are read little-endian by
// decode_reply.
constexpr size_t kReplyCode = 8;
constexpr size_t kReplyMessage = 12;
constexpr size_t kReplyMessageBytes = 72;
constexpr size_t kReplyStartDate = 84;
constexpr size_t kReplyStartTime = 88;
constexpr size_t kReplyEndTime = 92;

// Limits how far the buffer grows ahead of each read call.
constexpr size_t kReadChunk = 64 * 1024;

int32_t get_be32(const uint8_t* p) {
  return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                              (uint32_t{p[2]} << 8) | uint32_t{p[3]});
}

// The words the server sends in its own (little-endian) host order.
int32_t get_le32(const uint8_t* p) {
  return static_cast<int32_t>((uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) |
                              (uint32_t{p[1]} << 8) | uint32_t{p[0]});
}

// A word kept as sent: its four bytes in memory order.
int32_t raw32(const uint8_t* p) {
  // memcpy keeps the bytes in memory order, so directory_text can later copy them back out
  // unchanged, whatever the host's byte order.
  int32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

float get_be_float(const uint8_t* p) {
  const uint32_t bits = static_cast<uint32_t>(get_be32(p));
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// A byte counts as text when it is a letter, digit, punctuation or a blank.
bool is_text_byte(uint8_t c) { return std::isalnum(c) || std::ispunct(c) || c == ' '; }

bool is_text_word(const uint8_t* p) {
  return is_text_byte(p[0]) && is_text_byte(p[1]) && is_text_byte(p[2]) && is_text_byte(p[3]);
}

bool is_directory_text_word(int word) {
  return std::find(std::begin(kDirTextWords), std::end(kDirTextWords), word) !=
         std::end(kDirTextWords);
}

// Returns -1 so callers can write "return fail(...)"; error may be null.
int fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return -1;
}

std::string num(int64_t v) { return std::to_string(v); }

// For example, word 20 with bytes 'A' 'B' 'C' 'D' is kept raw, while 00 00 00 05 becomes 5.
void decode_directory(const uint8_t* p, int32_t* words) {
  for (int w = 0; w < kDirectoryWords; ++w) {
    const uint8_t* at = p + 4 * w;
    const bool text = is_directory_text_word(w) || (w == kDirTextWord20 && is_text_word(at));
    words[w] = text ? raw32(at) : get_be32(at);
  }
}

void decode_navigation(const uint8_t* p, int32_t* words) {
  for (int w = 0; w < kNavigationWords; ++w) {
    const uint8_t* at = p + 4 * w;
    words[w] = w < kNavFirstNumeric ? raw32(at) : get_be32(at);
  }
}

// Restores a name whose groups of four characters arrive reversed; trailing blanks and
// NULs are dropped.
std::string entry_name(const uint8_t* p, int64_t length) {
  std::string name;
  // Only whole groups of four are used; for example "ITAL" "EDUT" becomes "LATITUDE". Callers have
  // already made length a multiple of four.
  for (int64_t g = 0; g + 4 <= length; g += 4) {
    for (int i = 3; i >= 0; --i) name.push_back(static_cast<char>(p[g + i]));
  }
  while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
  return name;
}

// One auxiliary entry at p (avail bytes up to the data block); lalo is the value byte
// count the navigation block implies. Returns the entry's length, or -1.
int64_t decode_aux_entry(const uint8_t* p, int64_t avail, int64_t lalo, const char* want_name,
                         AuxEntry* entry, std::string* error) {
  const std::string what = std::string(want_name) + " entry: ";
  // avail counts bytes from p up to the data block, so every length below is checked against it
  // before anything past the header is read.
  if (avail < kAuxFixedHeaderBytes) {
    return fail(error, what + "header cut short (" + num(avail) + " bytes left)");
  }
  if (static_cast<uint32_t>(get_be32(p)) != kAuxEntryMark) {
    return fail(error, what + "does not begin with 04 03 02 01");
  }
  // Read as signed values, so a length of 2^31 or more arrives negative and fails the range checks
  // that follow.
  const int64_t entry_length = get_be32(p + 4);
  const int64_t name_length = get_be32(p + 8);
  const int64_t value_bytes = get_be32(p + 12);
  // Only 4, 8 or 12 pass, which keeps header_length within the 28-byte header array filled below.
  if (name_length <= 0 || name_length > kAuxMaxNameBytes || name_length % 4 != 0) {
    return fail(error, what + "name length " + num(name_length) + " out of range");
  }
  const int64_t header_length = kAuxFixedHeaderBytes + name_length;
  if (value_bytes != lalo) {
    return fail(
        error, what + num(value_bytes) + " value bytes, the navigation block implies " + num(lalo));
  }
  // Example: a 2 x 3 grid gives lalo 24; LATITUDE has header 16 + 8 = 24, so its entry length must
  // be 48.
  if (entry_length != header_length + value_bytes) {
    return fail(error, what + "length " + num(entry_length) + " is not header " +
                           num(header_length) + " + values " + num(value_bytes));
  }
  if (entry_length > avail) {
    return fail(error, what + "length " + num(entry_length) + " runs past the auxiliary block");
  }
  entry->header_length = static_cast<int32_t>(header_length);
  // Zeroing first leaves the last four bytes 0 for the 24-byte latitude header.
  std::memset(entry->header, 0, sizeof entry->header);
  std::memcpy(entry->header, p, static_cast<size_t>(header_length));
  entry->name = entry_name(p + kAuxFixedHeaderBytes, name_length);
  // The name is compared only after the header has been copied, so a failed entry still has its
  // header and name filled in.
  if (entry->name != want_name) {
    return fail(error, what + "named \"" + entry->name + "\"");
  }
  entry->values.resize(static_cast<size_t>(value_bytes / 4));
  for (size_t i = 0; i < entry->values.size(); ++i) {
    entry->values[i] = get_be_float(p + header_length + 4 * static_cast<int64_t>(i));
  }
  return entry_length;
}

// Values are big-endian and sign-extended. The default case handles 4 bytes, the only other width
// decode_image accepts.
int32_t value_at(const uint8_t* p, int32_t bytes) {
  switch (bytes) {
    case 1:
      return static_cast<int8_t>(p[0]);
    case 2:
      return static_cast<int16_t>((uint16_t{p[0]} << 8) | uint16_t{p[1]});
    default:
      return get_be32(p);
  }
}

// Decodes the image (directory onward, n bytes) into out; checks every size.
int decode_image(const uint8_t* img, int64_t n, DecodedImage* out, std::string* error) {
  // Directory and navigation must be present before either is decoded.
  if (n < kCalibrationOffset) {
    return fail(error, "image of " + num(n) + " bytes is shorter than directory and navigation");
  }
  decode_directory(img, out->directory);
  decode_navigation(img + kNavigationOffset, out->navigation);
  const int32_t* dir = out->directory;
  const int32_t* nav = out->navigation;

  if (dir[kDirNavigationOffset] != kNavigationOffset) {
    return fail(error, "directory word 34 is " + num(dir[kDirNavigationOffset]) + ", not 256");
  }
  // Calibration block: between the navigation block and the auxiliary block.
  const int64_t aux_offset = dir[kDirAuxOffset];
  int64_t calibration_bytes = 0;
  // A nonzero word 62 means a calibration block sits at 768 and runs up to the auxiliary block.
  // For example, an auxiliary offset of 1024 gives 256 bytes, or 64 words.
  if (dir[kDirCalibrationOffset] != 0) {
    if (dir[kDirCalibrationOffset] != kCalibrationOffset) {
      return fail(
          error, "calibration offset (word 62) " + num(dir[kDirCalibrationOffset]) + " is not 768");
    }
    calibration_bytes = aux_offset - kCalibrationOffset;
    if (calibration_bytes < 0 || calibration_bytes % 4 != 0) {
      return fail(error, "auxiliary offset (word 59) " + num(aux_offset) +
                             " leaves no whole calibration block");
    }
  } else if (aux_offset != kCalibrationOffset) {
    return fail(error, "no calibration block, but auxiliary offset (word 59) is " +
                           num(aux_offset) + ", not 768");
  }
  if (dir[kDirAuxEntries] != kAuxEntryCount) {
    return fail(
        error, "directory word 60 gives " + num(dir[kDirAuxEntries]) + " auxiliary entries, not 2");
  }

  // Auxiliary block: latitude and longitude of geo lines x geo elements samples.
  const int64_t geo_lines = nav[kNavGeoLines], geo_elements = nav[kNavGeoElements];
  if (geo_lines < 0 || geo_elements < 0) {
    return fail(error, "navigation gives " + num(geo_lines) + " x " + num(geo_elements) +
                           " geolocation samples");
  }
  // Eight bytes per grid point (a latitude and a longitude float) can't exceed the image, which
  // also keeps the products below from overflowing.
  if (geo_elements > 0 && geo_lines > n / (8 * geo_elements)) {
    return fail(error, "navigation gives " + num(geo_lines) + " x " + num(geo_elements) +
                           " geolocation samples, more than an image of " + num(n) +
                           " bytes holds");
  }
  const int64_t lalo = geo_lines * geo_elements * 4;
  // Example: a 10 x 10 grid gives lalo 400 and an auxiliary block of 800 + 52 = 852 bytes.
  const int64_t aux_bytes = 2 * lalo + kAuxHeadersBytes;
  if (dir[kDirDataOffset] != aux_offset + aux_bytes) {
    return fail(error, "data offset (word 33) " + num(dir[kDirDataOffset]) +
                           " is not auxiliary offset " + num(aux_offset) + " + auxiliary size " +
                           num(aux_bytes));
  }

  // Data block: lines of prefix + elements x bands x bytes per value.
  const int64_t lines = dir[kDirLines], elements = dir[kDirElements];
  const int64_t bytes_per_value = dir[kDirBytesPerValue], bands = dir[kDirBands];
  const int64_t prefix = dir[kDirPrefix];
  if (bytes_per_value != 1 && bytes_per_value != 2 && bytes_per_value != 4) {
    return fail(error, "bytes per value (word 10) is " + num(bytes_per_value));
  }
  if (bands < 1 || bands > kMaxBandsInMap) {
    return fail(error, "number of bands (word 13) is " + num(bands));
  }
  if (lines < 0 || elements < 0 || prefix < 0) {
    return fail(error, "negative line count, element count or prefix length (words 8, 9, 14)");
  }
  // elements stays below 2^31, bands at most 64 and bytes per value at most 4, so this fits in 64
  // bits. The next check keeps lines x line_bytes from overflowing.
  const int64_t line_bytes = prefix + elements * bands * bytes_per_value;
  if (lines > 0 && line_bytes > n) {
    return fail(error, "image of " + num(n) + " bytes cannot hold a line of " + num(line_bytes));
  }
  const int64_t data_bytes = lines * line_bytes;
  const int64_t expected =
      kDirectoryBytes + kNavigationBytes + calibration_bytes + aux_bytes + data_bytes;
  // Example: no calibration, a 10 x 10 grid, and 2 lines of 5 two-byte values with no prefix give
  // 256 + 512 + 0 + 852 + 20 = 1640.
  if (expected != n) {
    return fail(error, "total size " + num(n) +
                           " is not directory 256 + navigation 512 + "
                           "calibration " +
                           num(calibration_bytes) + " + auxiliary " + num(aux_bytes) + " + data " +
                           num(data_bytes) + " = " + num(expected));
  }

  out->calibration.resize(static_cast<size_t>(calibration_bytes / 4));
  for (size_t i = 0; i < out->calibration.size(); ++i) {
    out->calibration[i] = get_be32(img + kCalibrationOffset + 4 * static_cast<int64_t>(i));
  }

  // The entries are consecutive, latitude first. Each is bounded by the start of the data block,
  // so neither can reach into the data.
  int64_t at = aux_offset;
  const int64_t data_offset = dir[kDirDataOffset];
  const int64_t lat_length =
      decode_aux_entry(img + at, data_offset - at, lalo, "LATITUDE", &out->latitude, error);
  if (lat_length < 0) return -1;
  at += lat_length;
  const int64_t lon_length =
      decode_aux_entry(img + at, data_offset - at, lalo, "LONGITUDE", &out->longitude, error);
  if (lon_length < 0) return -1;
  at += lon_length;
  if (at != data_offset) {
    return fail(error, "auxiliary entries end at " + num(at) + ", the data block starts at " +
                           num(data_offset));
  }

  out->prefix_length = static_cast<int32_t>(prefix);
  // Since the total matched exactly above, every line read below stays inside the image. Prefix
  // bytes are kept raw and values are stored in the order they appear in the line.
  out->line_prefixes.assign(static_cast<size_t>(lines), {});
  out->values.assign(static_cast<size_t>(lines), {});
  const size_t per_line = static_cast<size_t>(elements * bands);
  for (int64_t l = 0; l < lines; ++l) {
    const uint8_t* line = img + data_offset + l * line_bytes;
    out->line_prefixes[l].assign(line, line + prefix);
    std::vector<int32_t>& values = out->values[l];
    values.resize(per_line);
    const uint8_t* v = line + prefix;
    for (size_t i = 0; i < per_line; ++i, v += bytes_per_value) {
      values[i] = value_at(v, static_cast<int32_t>(bytes_per_value));
    }
  }
  return 0;
}

// The reply must start with four zero bytes, which is also what lets a reply-only stream read as
// total size 0.
int decode_reply(const uint8_t* p, ClosingReply* reply, std::string* error) {
  if (get_be32(p) != 0) return fail(error, "closing reply does not begin with four zero bytes");
  reply->cpu_time = get_be32(p + kReplyCpuTime);
  reply->return_code = get_be32(p + kReplyCode);
  std::memcpy(reply->raw_message, p + kReplyMessage, kReplyMessageBytes);
  const char* text = reinterpret_cast<const char*>(p + kReplyMessage);
  // strnlen stops at 72, so a message without a NUL still yields at most 72 characters.
  reply->message.assign(text, strnlen(text, kReplyMessageBytes));
  while (!reply->message.empty() && reply->message.back() == ' ') reply->message.pop_back();
  reply->start_date = get_le32(p + kReplyStartDate);
  reply->start_time = get_le32(p + kReplyStartTime);
  reply->end_time = get_le32(p + kReplyEndTime);
  return 0;
}

// For a stream that stopped short of the size it announced: when its last 96 bytes read
// as a failure reply, the server gave up part-way and said why.
std::string cut_short_reason(const std::vector<uint8_t>& stream, DecodedImage* out) {
  // Needs room for the size word plus a reply; only a well-formed reply with a nonzero code counts
  // as the server's reason.
  if (stream.size() < static_cast<size_t>(kTotalSizeBytes + kReplyBytes)) return "";
  ClosingReply reply;
  std::string ignored;
  if (decode_reply(stream.data() + stream.size() - kReplyBytes, &reply, &ignored) != 0 ||
      reply.return_code == 0) {
    return "";
  }
  out->reply = reply;
  return "; the server replied " + num(reply.return_code) + ": " + reply.message;
}

// Reads exactly n more bytes into buf, reporting progress. Returns 0, or -1 with *error.
int read_exact(int fd, size_t n, std::vector<uint8_t>* buf, long total,
               void (*progress)(long, long), std::string* error) {
  // The buffer grows before each read call and shrinks to what actually arrived, so on failure it
  // holds exactly the bytes received. Reads interrupted by EINTR are retried.
  while (n > 0) {
    const size_t want = std::min(n, kReadChunk);
    const size_t old = buf->size();
    buf->resize(old + want);
    const ssize_t got = ::read(fd, buf->data() + old, want);
    if (got < 0) {
      buf->resize(old);
      if (errno == EINTR) continue;
      return fail(error, std::string("read failed: ") + std::strerror(errno));
    }
    buf->resize(old + static_cast<size_t>(got));
    // A zero-byte read means the peer closed; the message gives the byte count so far and, when
    // known, the expected total.
    if (got == 0) {
      return fail(error, "stream ended after " + num(static_cast<int64_t>(old)) + " bytes" +
                             (total > 0 ? " of " + num(total) : std::string()));
    }
    n -= static_cast<size_t>(got);
    if (progress != nullptr) progress(static_cast<long>(buf->size()), total);
  }
  return 0;
}

}  // namespace

// Copies the words' bytes as they lie in memory, which for character words are the bytes as sent.
// For example, first 24 and count 8 gives 32 characters.
std::string directory_text(const int32_t* words, int first, int count) {
  std::string text;
  if (words == nullptr || first < 0 || count <= 0 || first + count > kDirectoryWords) return text;
  text.resize(static_cast<size_t>(count) * 4);
  std::memcpy(text.data(), words + first, text.size());
  return text;
}

int decode_stream(const std::vector<uint8_t>& stream, DecodedImage* out, std::string* error) {
  *out = DecodedImage();
  if (stream.size() < static_cast<size_t>(kTotalSizeBytes)) {
    return fail(error, "short stream: " + num(static_cast<int64_t>(stream.size())) +
                           " bytes, not even a total size");
  }
  // A total of 2^31 or more reads as negative and is rejected.
  const int64_t total = get_be32(stream.data());
  out->total_size = static_cast<int32_t>(total);
  const int64_t size = static_cast<int64_t>(stream.size());
  if (total < 0) return fail(error, "negative total size " + num(total));

  if (total == 0) {
    // No image: the four zero bytes are the reply's own first four.
    if (size != kReplyBytes) {
      return fail(error, "reply-only stream of " + num(size) + " bytes, not 96");
    }
    return decode_reply(stream.data(), &out->reply, error);
  }

  // Example: a total of 1640 needs 4 + 1640 + 96 = 1740 bytes.
  const int64_t expected = kTotalSizeBytes + total + kReplyBytes;
  if (size < expected) {
    const std::string reason = cut_short_reason(stream, out);
    return fail(error, "short stream: " + num(size) + " bytes, the total size " + num(total) +
                           " needs " + num(expected) + reason);
  }
  if (size > expected) {
    return fail(error, "trailing bytes after the closing reply: " + num(size - expected));
  }
  out->has_image = true;
  // decode_image works on this copy, whose length equals the total, so its offsets count from the
  // first directory byte.
  out->image_bytes.assign(stream.begin() + kTotalSizeBytes,
                          stream.begin() + kTotalSizeBytes + total);
  if (decode_image(out->image_bytes.data(), total, out, error) != 0) return -1;
  return decode_reply(stream.data() + kTotalSizeBytes + total, &out->reply, error);
}

int read_stream(int fd, DecodedImage* out, std::string* error,
                void (*progress)(long received, long total)) {
  *out = DecodedImage();
  std::vector<uint8_t> stream;
  // The total is unknown yet, so progress receives 0 as the expected size.
  if (read_exact(fd, kTotalSizeBytes, &stream, 0, progress, error) != 0) return -1;
  const int64_t total = get_be32(stream.data());
  if (total < 0) return fail(error, "negative total size " + num(total));
  // A zero total means only the reply follows, and its first four bytes have already been read as
  // the size word, so 92 more bytes are read.
  const int64_t expected = total == 0 ? kReplyBytes : kTotalSizeBytes + total + kReplyBytes;
  const size_t rest = static_cast<size_t>(expected - kTotalSizeBytes);
  if (read_exact(fd, rest, &stream, static_cast<long>(expected), progress, error) != 0) {
    // A failure reply is only looked for when an image was announced; a reply-only stream has
    // nothing to cut short.
    const std::string reason = total > 0 ? cut_short_reason(stream, out) : std::string();
    if (error != nullptr) *error += reason;
    return -1;
  }
  // The complete buffer is decoded again from its size word, so every check in decode_stream
  // applies.
  return decode_stream(stream, out, error);
}

}  // namespace hazeview
