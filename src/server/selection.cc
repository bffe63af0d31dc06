// Granule selection: the dataset's file mask becomes the sorted list of granule files, and
// the granule loop finds the first file in the request's position range whose name, day and
// time qualify and that holds all six served fields.
#include <glob.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arg/argfetch.h"
#include "arg/argparse.h"
#include "arg/clock.h"
#include "runtime/trace.h"
#include "server/selection_internal.h"
#include "server/stages.h"
#include "server/table_handle.h"

namespace hazeview {
namespace {

constexpr const char* kMsgNoImages = "No images satisfy selection criteria";
constexpr const char* kMsgBandNotInImage = "Specified BAND not contained in image";

// Name fields of a granule path split at its "." characters.
constexpr int kFieldName = 0;
constexpr int kFieldDay = 1;
constexpr int kFieldTime = 2;
constexpr int kFieldProduct = 3;
constexpr size_t kTimeChars = 4;       // hhmm
constexpr int32_t kShortFormCentury = 2000000;  // 05123 is day 123 of 2005

// A glob expansion, released on destruction.
class GlobResult {
 public:
  GlobResult() = default;
  ~GlobResult() {
    if (expanded_) globfree(&glob_);
  }
  GlobResult(const GlobResult&) = delete;
  GlobResult& operator=(const GlobResult&) = delete;

  // Expands pattern with directories marked by a trailing "/", passing over directories
  // that cannot be read. Returns glob's result.
  int expand(const char* pattern) {
    expanded_ = true;
    return glob(pattern, GLOB_MARK, &pass_over, &glob_);
  }
  size_t count() const { return glob_.gl_pathc; }
  const char* path(size_t i) const { return glob_.gl_pathv[i]; }

 private:
  static int pass_over(const char*, int) { return 0; }
  glob_t glob_{};
  bool expanded_ = false;
};

// Appends the matches of an expansion that are not directories. False when out of memory.
bool append_files(const GlobResult& matches, StringList* list) {
  for (size_t i = 0; i < matches.count(); ++i) {
    const char* path = matches.path(i);
    const size_t length = std::strlen(path);
    if (length > 0 && path[length - 1] == '/') continue;
    if (strlist_append(list, path) == nullptr) return false;
  }
  return true;
}

// The entries of a search path value; a ":" at the very end adds no further entry.
std::vector<std::string> search_entries(const std::string& value) {
  std::vector<std::string> entries;
  size_t from = 0;
  while (from < value.size()) {
    const size_t colon = value.find(':', from);
    if (colon == std::string::npos) {
      entries.push_back(value.substr(from));
      break;
    }
    entries.push_back(value.substr(from, colon - from));
    from = colon + 1;
  }
  return entries;
}

// Text of a positional field of the parsed name, or def when absent.
std::string name_field(int handle, int field, const char* def) {
  const char* value = nullptr;
  if (handle <= 0 || arg_fetch_text(handle, "", field, def, &value) < 0 || value == nullptr)
    return def;
  return value;
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// Converts a text with token_to_int; 0 when it is not a whole number.
int32_t whole_number(const char* text) {
  int value = 0;
  if (token_to_int(text, &value) < 0) return 0;
  return value;
}

}  // namespace

std::unique_ptr<StringList> make_file_list(const char* mask) {
  if (mask == nullptr) return nullptr;
  if (std::strchr(mask, '/') != nullptr) {
    GlobResult matches;
    if (matches.expand(mask) != 0 || matches.count() == 0) return nullptr;
    std::unique_ptr<StringList> list = strlist_new();
    if (!list || !append_files(matches, list.get())) return nullptr;
    return list;
  }

  const char* search_path = std::getenv("VXPATH");
  if (search_path == nullptr) return nullptr;
  std::unique_ptr<StringList> list = strlist_new();
  if (!list) return nullptr;
  for (const std::string& entry : search_entries(search_path)) {
    // An empty entry stands for the root directory.
    const std::string pattern = entry + "/" + mask;
    GlobResult matches;
    const int rc = matches.expand(pattern.c_str());
    if (rc == GLOB_NOSPACE) return nullptr;
    if (rc != 0) continue;
    if (!append_files(matches, list.get())) return nullptr;
  }
  return list;
}

int parse_granule_name(const char* path, GranuleName* out) {
  *out = GranuleName{};
  // Full stops are the only field separators; a blank is an ordinary character and a
  // name part X stands for a blank.
  ArgDelimiters delims;
  delims.blanks = ".";
  delims.keyword_marks = "=";
  delims.separators = ";";
  delims.group_openers = "{\"";
  delims.group_closers = "}";
  delims.quote_openers = "'";
  delims.quote_closers = "'";
  delims.default_marker = "X";
  delims.marker_text = " ";
  TableHandle table(arg_parse_with(path, &delims, nullptr));
  if (!table.valid()) return table.get();

  out->name = name_field(table.get(), kFieldName, "");
  out->product = name_field(table.get(), kFieldProduct, "");
  const std::string& name = out->name;
  const bool mod04_product = contains(out->product, "mod04");
  out->aerosol = contains(name, "MOD04") || contains(name, "MYD04") ||
                 (contains(name, "t1") && mod04_product) || (contains(name, "a1") && mod04_product);
  if (!out->aerosol) return 0;

  // "t1" is tested before "MYD04", so a directory holding "t1" makes a long-form Aqua
  // name come out as a short-form Terra name.
  if (contains(name, "MOD04")) {
    out->source = kSourceTerra;
    out->name_type = kNameLong;
  } else if (contains(name, "t1")) {
    out->source = kSourceTerra;
    out->name_type = kNameShort;
  } else if (contains(name, "MYD04")) {
    out->source = kSourceAqua;
    out->name_type = kNameLong;
  } else {
    out->source = kSourceAqua;
    out->name_type = kNameShort;
  }

  const std::string day_field = name_field(table.get(), kFieldDay, "");
  const size_t digit = day_field.find_first_of("0123456789");
  if (digit != std::string::npos) {
    out->day = whole_number(day_field.c_str() + digit);
    if (out->name_type == kNameShort) out->day += kShortFormCentury;
  }
  // A day field without digits keeps day 0, which no DAY range admits.
  day_to_cyyddd(out->day, &out->cyyddd);

  const std::string time_field = name_field(table.get(), kFieldTime, " ");
  out->time = whole_number(time_field.substr(0, kTimeChars).c_str()) * 100;
  return 0;
}

int select_granule(const ImageRequest& request, const StringList& files, GranuleInfo* info,
                   GranuleFields* fields, const char** message) {
  const char* ignored = nullptr;
  if (message == nullptr) message = &ignored;
  *message = kMsgNoImages;
  const int count = strlist_count(&files);
  const int first = request.first_position < 1 ? 1 : request.first_position;
  const int last = request.last_position > count ? count : request.last_position;
  for (int position = first; position <= last; ++position) {
    const char* path = files.items[static_cast<size_t>(position - 1)].c_str();
    tracef("%s   FILE_NAME=%s", kServerName, path);
    for (BandRow& row : fields->band_table) {
      row.lines = 0;
      row.elements = 0;
    }

    GranuleName granule;
    parse_granule_name(path, &granule);
    tracef("%s   Name=%s", kServerName, granule.name.c_str());
    tracef("%s   Prod=%s", kServerName, granule.product.c_str());
    if (!granule.aerosol) {
      tracef("%s   FILE RESOLUTION: FAILED for %s", kServerName, path);
      *message = kMsgNoImages;
      return kLoopFailed;
    }

    for (bool& mark : fields->read_marks) mark = false;
    tracef("%s     SS = %d", kServerName, granule.source);
    tracef("%s     name type = %d", kServerName, granule.name_type);
    for (int i = 0; i < request.band_count; ++i) {
      if (request.bands[i] < 1 || request.bands[i] > kMaxBands) {
        *message = kMsgBandNotInImage;
        return kLoopFailed;
      }
    }
    tracef("%s     Day=%d Time=%d", kServerName, granule.day, granule.time);

    // Day and time are tested separately: a day range with a time range admits that time
    // of day on each of the days.
    if (granule.day < request.first_day || granule.day > request.last_day ||
        granule.time < request.first_time || granule.time > request.last_time)
      continue;

    switch (read_granule(path, fields)) {
      case GranuleOutcome::kChosen:
        info->position = position;
        info->source = granule.source;
        info->name_type = granule.name_type;
        info->day = granule.day;
        info->cyyddd = granule.cyyddd;
        info->time = granule.time;
        *message = nullptr;
        return kLoopChosen;
      case GranuleOutcome::kIncomplete:
        break;
      case GranuleOutcome::kUnopenable:
        *message = kMsgNoImages;
        return kLoopFailed;
      case GranuleOutcome::kFatal:
        *message = nullptr;
        return kLoopFatal;
    }
  }
  *message = kMsgNoImages;
  return kLoopFailed;
}

}  // namespace hazeview
