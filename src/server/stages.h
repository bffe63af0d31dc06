// The stages of an image request, in the order the driver runs them.
#ifndef HAZEVIEW_SERVER_STAGES_H_
#define HAZEVIEW_SERVER_STAGES_H_

#include <memory>
#include <string>

#include "arg/fs.h"
#include "runtime/record.h"
#include "server/types.h"

namespace hazeview {

// ---- dataset resolution ----

struct DatasetEntry {
  std::string group, descriptor, k, type, c, q, mask;
  int32_t r1 = -2139062144, r2 = -2139062144;
  int32_t rt = 0;
};
// Registers the process-wide context name list. Returns 0, -100801, -100802, -100803.
int register_context_names(const char* const* names, int count);
// Looks the request's group and descriptor up in RESOLV.SRV. Returns the status (0, -100,
// -1 ... -20, -50); entry always holds defined values (empty mask when nothing was found).
int resolve_dataset(const char* request_text, DatasetEntry* entry);
// Fills "(YYYY)"/"(yyyy)" and "(DDD)"/"(ddd)" in text from day. Returns the number of
// templates filled (0..3) or -50.
int expand_date_templates(int day, bool day_given, std::string* text);
// Replaces the first pattern in text. Returns 0, -1, -2, -3.
int replace_first(const char* text, const char* pattern, const char* replacement,
                  std::string* out);

// ---- granule selection ----

// Builds the file list for mask (glob when it holds "/", else along VXPATH). Returns
// nullptr when no list could be made.
std::unique_ptr<StringList> make_file_list(const char* mask);

// ---- request keywords ----

// Reads and checks every keyword of the current command (handle 0) for a file list of
// nfiles entries. Returns 0, or -30 with *message set to the failure text.
int read_image_request(int nfiles, ImageRequest* request, const char** message);

// ---- granule reading ----

enum class GranuleOutcome { kChosen, kIncomplete, kUnopenable, kFatal };
// Reads the six served fields of the HDF4 granule at path into fields (marks cleared by
// the caller). The chosen granule's file stays open.
GranuleOutcome read_granule(const char* path, GranuleFields* fields);

// Granule loop outcome.
constexpr int kLoopChosen = 0;
constexpr int kLoopFailed = -30;  // *message set
constexpr int kLoopFatal = -2;    // silent exit
// Walks the request's positions of files for the first qualifying complete granule.
int select_granule(const ImageRequest& request, const StringList& files, GranuleInfo* info,
                   GranuleFields* fields, const char** message);

// ---- geometry ----

constexpr int kGeometryOk = 0;
constexpr int kGeometryOutsideBounds = -1;  // silent exit
constexpr int kGeometryNoPortion = -2;      // "The portion of the image requested does not exist"
// Places the requested window in the granule. Returns kGeometryOk with *geometry filled,
// kGeometryOutsideBounds for an earth position outside the granule's bounds, or
// kGeometryNoPortion when the window misses band 1 or the geolocation arrays (or the
// coordinate type is none of the six); *geometry is left unchanged on failure.
int compute_geometry(const ImageRequest& request, const GranuleFields& fields,
                     ImageGeometry* geometry);

// ---- transfer ----

// Sends the image (total size, directory, navigation, calibration, latitude/longitude
// entries, lines) and adds its size to record word 40. Returns 0, or -30 with *message set
// when a buffer could not be had (part of the image is already sent) or when the image is
// too large for its 32-bit total size (nothing sent, word 40 unchanged).
int transfer_image(const ImageRequest& request, const GranuleInfo& info,
                   GranuleFields* fields, const ImageGeometry& geometry,
                   TransactionRecord* record, const char** message);

// ---- driver ----

// Serves one request from the command line. Returns the process exit status: 0 after a
// closing reply, -1 after a silent exit, 2 for a short command line.
int run_server(int argc, char** argv);

}  // namespace hazeview

#endif  // HAZEVIEW_SERVER_STAGES_H_
