// Dataset resolution: the request's group and descriptor are looked up in the site's
// dataset table RESOLV.SRV; the matching entry's file mask, with its date templates filled
// in from the request's DAY, tells the granule selection which files to list.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "arg/argfetch.h"
#include "arg/argparse.h"
#include "arg/codes.h"
#include "runtime/trace.h"
#include "server/dataset_internal.h"
#include "server/stages.h"
#include "server/table_handle.h"
#include "sitefiles/resolve.h"

namespace hazeview {
namespace {

constexpr const char* kDatasetTable = "RESOLV.SRV";
// A line of the table is read with at most this many characters; the rest of a longer
// line is read as the next line.
constexpr int kMaxLineChars = 999;
constexpr long kMaxReplaceText = 2048;

// Switches the range test of a fetch off.
constexpr int kNoRangeMin = 1;
constexpr int kNoRangeMax = 0;

std::vector<std::string>& context_list() {
  static std::vector<std::string> names;
  return names;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileOwner = std::unique_ptr<std::FILE, FileCloser>;

// Copies text into *to; false when no memory could be had.
bool copy_text(std::string* to, const char* text) {
  try {
    to->assign(text);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The text fields of a matching line, in the order they are fetched.
struct TextField {
  const char* keyword;
  std::string DatasetEntry::*member;
  int failure;
};
constexpr TextField kTextFields[] = {
    {"K", &DatasetEntry::k, kResolveBadK},          {"TYPE", &DatasetEntry::type, kResolveBadType},
    {"C", &DatasetEntry::c, kResolveBadC},          {"Q", &DatasetEntry::q, kResolveBadQ},
    {"MASK", &DatasetEntry::mask, kResolveBadMask},
};

// Reads the fields of a matching line into entry. Returns 0 or the failure status.
// *last_has_a follows every text fetched.
int read_entry_fields(int handle, DatasetEntry* entry, bool* last_has_a) {
  const char* value = nullptr;
  for (const TextField& f : kTextFields) {
    if (arg_fetch_text(handle, f.keyword, 1, "", &value) < 0) return f.failure;
    *last_has_a = std::strchr(value, 'A') != nullptr;
    if (!copy_text(&(entry->*f.member), value)) return kResolveNoMemory;
  }
  int number = 0;
  if (arg_fetch_int(handle, "R1", 1, kIntegerMarker, kNoRangeMin, kNoRangeMax, &number) < 0)
    return kResolveBadR1;
  entry->r1 = number;
  if (arg_fetch_int(handle, "R2", 1, kIntegerMarker, kNoRangeMin, kNoRangeMax, &number) < 0)
    return kResolveBadR2;
  entry->r2 = number;
  if (arg_fetch_text(handle, "RT", 1, "N", &value) < 0) return kResolveBadRt;
  *last_has_a = std::strchr(value, 'A') != nullptr;
  entry->rt = value[0] == 'Y' ? 1 : 0;
  return kResolveFound;
}

}  // namespace

const std::vector<std::string>& context_names() { return context_list(); }

void context_names_reset_for_test() { context_list().clear(); }

int register_context_names(const char* const* names, int count) {
  if (count < 1) return kContextNoCount;
  if (names == nullptr || names[0] == nullptr || names[0][0] == '\0') return kContextNoName;
  try {
    std::vector<std::string> fresh;
    fresh.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) fresh.emplace_back(names[i] != nullptr ? names[i] : "");
    context_list() = std::move(fresh);
  } catch (const std::bad_alloc&) {
    return kContextNoMemory;
  }
  return 0;
}

int resolve_dataset(const char* request_text, DatasetEntry* entry) {
  if (entry == nullptr) return kResolveNoText;
  // Every output is defined from here on: a resolution that stops early leaves the empty
  // mask, which finds no files.
  *entry = DatasetEntry{};
  if (request_text == nullptr || request_text[0] == '\0') return kResolveNoText;

  // Whether the text value fetched last holds a capital A decides on the date templates.
  bool last_has_a = false;
  int day = kIntegerMarker;
  bool day_given = false;
  {
    TableHandle request(arg_parse(request_text));
    if (!request.valid()) return kResolveUnparsable;
    const char* value = nullptr;
    if (arg_fetch_text(request.get(), "", 0, "", &value) < 0) return kResolveNoGroup;
    last_has_a = std::strchr(value, 'A') != nullptr;
    if (!copy_text(&entry->group, value)) return kResolveNoMemory;
    if (arg_fetch_text(request.get(), "", 1, "", &value) < 0) return kResolveNoDescriptor;
    last_has_a = std::strchr(value, 'A') != nullptr;
    if (!copy_text(&entry->descriptor, value)) return kResolveNoMemory;
    const int rc = arg_fetch_day(request.get(), "DAY", 1, kIntegerMarker, kNoRangeMin,
                                 kNoRangeMax, &day);
    day_given = rc > kFromDefault + kDayDate;
  }

  const char* located = resolve_file_name(kDatasetTable);
  if (located == nullptr) return kResolveNotLocated;
  std::string path;
  if (!copy_text(&path, located)) return kResolveNoMemory;
  // The named-file table keeps the table open (and creates it empty when missing).
  open_named_file(path.c_str());
  FileOwner file(std::fopen(path.c_str(), "r"));
  if (!file) return kResolveNotOpened;

  ArgDelimiters delims;
  delims.blanks = ",";
  delims.keyword_marks = "=";

  int status = kResolveNoEntry;
  char line[kMaxLineChars + 1];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    // The line feed ends the line; it is not part of its last field.
    const size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';

    TableHandle table(arg_parse_with(line, &delims, nullptr));
    if (!table.valid()) {
      status = kResolveBadLine;
      break;
    }
    const char* value = nullptr;
    if (arg_fetch_text(table.get(), "N1", 1, "", &value) < 0) {
      status = kResolveBadN1;
      break;
    }
    last_has_a = std::strchr(value, 'A') != nullptr;
    if (entry->group != value) continue;
    if (arg_fetch_text(table.get(), "N2", 1, "", &value) < 0) {
      status = kResolveBadN2;
      break;
    }
    last_has_a = std::strchr(value, 'A') != nullptr;
    if (entry->descriptor != value) continue;
    // The first matching line wins; later lines are not read.
    status = read_entry_fields(table.get(), entry, &last_has_a);
    break;
  }

  if (last_has_a) {
    const int mask_rc = expand_date_templates(day, day_given, &entry->mask);
    const int q_rc = expand_date_templates(day, day_given, &entry->q);
    if (mask_rc == kResolveNoDay || q_rc == kResolveNoDay) status = kResolveNoDay;
  }
  return status;
}

int expand_date_templates(int day, bool day_given, std::string* text) {
  if (!day_given) trace_line("return -- there is no non-default time entered!");
  if (text == nullptr) return 0;
  auto contains = [text](const char* pattern) { return text->find(pattern) != std::string::npos; };
  // Replaces the first pattern in *text; true when it was there.
  auto replace = [text](const char* pattern, const char* replacement) {
    std::string out;
    if (replace_first(text->c_str(), pattern, replacement, &out) != 0) return false;
    *text = std::move(out);
    return true;
  };

  int count = 0;
  const int year = day / 1000;
  const int day_of_year = day % 1000;
  if (contains("(YYYY)") || contains("(yyyy)")) {
    if (!day_given) return kResolveNoDay;
    char year_text[16];
    std::snprintf(year_text, sizeof year_text, "%04d", year);
    if (contains("(YYYY)") ? replace("(YYYY)", year_text) : replace("(yyyy)", year_text)) ++count;
  }
  if (contains("(DDD)") || contains("(ddd)")) {
    if (!day_given) return kResolveNoDay;
    char day_text[16];
    std::snprintf(day_text, sizeof day_text, "%03d", day_of_year);
    if (replace("(DDD)", day_text)) ++count;
    if (replace("(ddd)", day_text)) ++count;
  }
  return count;
}

int replace_first(const char* text, const char* pattern, const char* replacement,
                  std::string* out) {
  if (text == nullptr || pattern == nullptr || pattern[0] == '\0' || out == nullptr)
    return kReplaceBadText;
  if (replacement == nullptr) return kReplaceNotFound;
  if (static_cast<long>(std::strlen(text)) > kMaxReplaceText) return kReplaceTooLong;
  const char* at = std::strstr(text, pattern);
  if (at == nullptr) return kReplaceNotFound;
  try {
    std::string result(text, static_cast<size_t>(at - text));
    result += replacement;
    result += at + std::strlen(pattern);
    *out = std::move(result);
  } catch (const std::bad_alloc&) {
    return kReplaceBadText;
  }
  return 0;
}

}  // namespace hazeview
