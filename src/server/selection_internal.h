// Granule selection internals shared with its tests: what the granule loop derives from a
// granule file's path.
#ifndef HAZEVIEW_SERVER_SELECTION_INTERNAL_H_
#define HAZEVIEW_SERVER_SELECTION_INTERNAL_H_

#include <cstdint>
#include <string>

namespace hazeview {

// Sensor source numbers and name types of granule file names.
constexpr int32_t kSourceTerra = 104;  // MOD04 and t1 names
constexpr int32_t kSourceAqua = 114;   // MYD04 and a1 names
constexpr int32_t kNameLong = 1;       // MOD04_L2.A2005123.1635.005....hdf
constexpr int32_t kNameShort = 2;      // t1.05123.1635.mod04.hdf

struct GranuleName {
  std::string name;      // field 0: the path up to its first "."
  std::string product;   // field 3
  bool aerosol = false;  // the name test passed; the values below are set only then
  int32_t source = 0;
  int32_t name_type = 0;
  int32_t day = 0;  // yyyyddd; 0 when the day field holds no digit
  int32_t cyyddd = 0;
  int32_t time = 0;  // hhmmss
};

// Splits path at its "." characters and derives the granule's values. Returns 0, or the
// parse's negative code (then *out holds an empty name and aerosol false).
int parse_granule_name(const char* path, GranuleName* out);

}  // namespace hazeview

#endif  // HAZEVIEW_SERVER_SELECTION_INTERNAL_H_
