// hazeview-mkgranule: writes one synthetic aerosol granule and prints its path.
//   hazeview-mkgranule [options] OUT.hdf
//   hazeview-mkgranule [options] --dir DIR --name-form FORM --day YYYYDDD --time HHMM
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/granule_writer.h"

namespace {

// Exit status: 0 after the granule is written, 1 when write_synthetic_granule fails, and 2 for any
// command-line error, which is what usage_error returns.
constexpr int kExitOk = 0;
constexpr int kExitWriteFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char kUsage[] =
    "usage: hazeview-mkgranule [options] OUT.hdf\n"
    "       hazeview-mkgranule [options] --dir DIR --name-form FORM --day YYYYDDD --time HHMM\n"
    "Writes a synthetic MODIS aerosol granule (HDF4) and prints the path written.\n"
    "name forms:\n"
    "  long-mod   MOD04_L2.AYYYYDDD.HHMM.005.<production stamp>.hdf\n"
    "  long-myd   MYD04_L2.AYYYYDDD.HHMM.005.<production stamp>.hdf\n"
    "  short-t1   t1.YYDDD.HHMM.mod04.hdf\n"
    "  short-a1   a1.YYDDD.HHMM.mod04.hdf\n"
    "options:\n"
    "  --lines N              lines (default 203)\n"
    "  --elements N           elements (default 135)\n"
    "  --lat0 DEG             latitude of the first sample (default 40)\n"
    "  --lon0 DEG             longitude of the first sample (default -100)\n"
    "  --lat-step DEG         latitude change per line (default -0.09)\n"
    "  --lon-step DEG         longitude change per element (default 0.11)\n"
    "  --missing-geo-every N  every N-th latitude/longitude is -999.0 (default 0: none)\n"
    "  --hole-every N         every N-th aerosol value is -9999 (default 7; 0: none)\n"
    "  --seed N               varies the aerosol values (default 1)\n"
    "  --deflate              DEFLATE-compress the datasets\n"
    "  --omit NAME            leave dataset NAME out (repeatable)\n"
    "  --decoy NAME           add an extra int16 2-D dataset NAME (repeatable)\n"
    "  --help                 show this text\n";

// Accepts only a whole decimal string: empty text, trailing characters, a strtol range error or a
// value outside the 32-bit int range are rejected, so "12x" and "3000000000" fail.
bool parse_int(const char* text, int* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < -2147483647L - 1 || v > 2147483647L) return false;
  *out = static_cast<int>(v);
  return true;
}

// The whole string must parse. A strtod range error such as "1e999" fails, while forms strtod
// itself accepts, like "inf" or "nan", pass.
bool parse_double(const char* text, double* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text, &end);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// True only for exactly n ASCII digits: "2009123" passes for n = 7, but "209123" and "2009-12" do
// not.
bool all_digits(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Builds the granule file name of the form; returns false for an unknown form.
bool granule_name(const std::string& form, const std::string& day, const std::string& time,
                  std::string* name) {
  // Drops the century for the short forms: day "2009123" gives "09123". main only sets day after
  // checking it has seven digits.
  const std::string yyddd = day.substr(2);
  // The production stamp (yyyydddhhmmss) only has to look real; the acquisition time serves.
  const std::string stamp = day + time + "00";
  // With day "2009123" and time "1835", long-mod gives
  // "MOD04_L2.A2009123.1835.005.2009123183500.hdf" and short-t1 gives "t1.09123.1835.mod04.hdf".
  if (form == "long-mod") {
    *name = "MOD04_L2.A" + day + "." + time + ".005." + stamp + ".hdf";
  } else if (form == "long-myd") {
    *name = "MYD04_L2.A" + day + "." + time + ".005." + stamp + ".hdf";
  } else if (form == "short-t1") {
    *name = "t1." + yyddd + "." + time + ".mod04.hdf";
  } else if (form == "short-a1") {
    *name = "a1." + yyddd + "." + time + ".mod04.hdf";
  } else {
    return false;
  }
  return true;
}

// A null arg leaves out the ": arg" part. The usage text follows the message, and returning
// kExitUsage lets callers return the result directly.
int usage_error(const char* what, const char* arg) {
  std::fprintf(stderr, "hazeview-mkgranule: %s%s%s\n%s", what, arg ? ": " : "", arg ? arg : "",
               kUsage);
  return kExitUsage;
}

}  // namespace

// Options are read in one pass into the SyntheticGranule. A repeated option overrides the earlier
// value, except --omit and --decoy, which accumulate.
int main(int argc, char** argv) {
  hazeview::SyntheticGranule g;
  std::string out, dir, form, day, time;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--help") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (opt == "--deflate") {
      g.deflate = true;
      continue;
    }
    // Any argument not starting with "--" is taken as the output path, a lone "-" included; a
    // second such argument is an error.
    if (opt.rfind("--", 0) != 0) {
      if (!out.empty()) return usage_error("more than one output file", argv[i]);
      out = opt;
      continue;
    }
    // Every remaining option takes a value. Consuming it here leaves argv[i - 1] naming the option
    // in the messages below.
    if (i + 1 >= argc) return usage_error("missing value after", argv[i]);
    const char* value = argv[++i];
    bool ok = true;
    if (opt == "--lines") {
      // Zero or negative sizes are rejected after parsing, so the granule always has at least one
      // line and one element.
      ok = parse_int(value, &g.lines) && g.lines > 0;
    } else if (opt == "--elements") {
      ok = parse_int(value, &g.elements) && g.elements > 0;
    } else if (opt == "--lat0") {
      ok = parse_double(value, &g.lat0);
    } else if (opt == "--lon0") {
      ok = parse_double(value, &g.lon0);
    } else if (opt == "--lat-step") {
      ok = parse_double(value, &g.lat_step);
    } else if (opt == "--lon-step") {
      ok = parse_double(value, &g.lon_step);
    } else if (opt == "--missing-geo-every") {
      // Zero turns the pattern off; negative counts are rejected.
      ok = parse_int(value, &g.missing_geo_every) && g.missing_geo_every >= 0;
    } else if (opt == "--hole-every") {
      ok = parse_int(value, &g.hole_every) && g.hole_every >= 0;
    } else if (opt == "--seed") {
      ok = parse_int(value, &g.seed);
    } else if (opt == "--omit") {
      g.omit.emplace_back(value);
    } else if (opt == "--decoy") {
      g.decoys.emplace_back(value);
    } else if (opt == "--dir") {
      dir = value;
    } else if (opt == "--name-form") {
      form = value;
    } else if (opt == "--day") {
      day = value;
      // Only the form is checked here, seven digits for the day and four for the time, not whether
      // the day of year or the hour exists.
      ok = all_digits(day, 7);
    } else if (opt == "--time") {
      time = value;
      ok = all_digits(time, 4);
    } else {
      return usage_error("unknown option", argv[i - 1]);
    }
    if (!ok) return usage_error("bad value for option", argv[i - 1]);
  }

  // Giving any of the four naming options selects the generated name. All four are then required,
  // and an explicit OUT.hdf is refused.
  const bool generated = !dir.empty() || !form.empty() || !day.empty() || !time.empty();
  if (generated) {
    if (!out.empty()) return usage_error("give either OUT.hdf or --dir/--name-form", nullptr);
    if (dir.empty() || form.empty() || day.empty() || time.empty()) {
      return usage_error("--dir, --name-form, --day and --time go together", nullptr);
    }
    std::string name;
    if (!granule_name(form, day, time, &name)) {
      return usage_error("unknown name form", form.c_str());
    }
    // The directory is joined as given. A missing or unwritable directory only shows up as a write
    // failure, exit status 1.
    out = dir + "/" + name;
  }
  if (out.empty()) return usage_error("no output file", nullptr);

  // The path goes to standard output only on success, so a script can capture exactly the file
  // written.
  if (hazeview::write_synthetic_granule(out, g) != 0) {
    std::fprintf(stderr, "hazeview-mkgranule: cannot write %s\n", out.c_str());
    return kExitWriteFailed;
  }
  std::printf("%s\n", out.c_str());
  return kExitOk;
}
