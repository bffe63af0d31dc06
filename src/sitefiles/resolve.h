// Site file names: plain names such as RESOLV.SRV or SERVER.LOG become paths through the
// redirection table (LWPATH.NAM), the search path (VXPATH) and the first writable search
// directory. Also the named-file table that keeps site files open by name.
#ifndef HAZEVIEW_SITEFILES_RESOLVE_H_
#define HAZEVIEW_SITEFILES_RESOLVE_H_

namespace hazeview {

// Returns the path to use for name, or nullptr when it does not resolve. The text is held
// by the resolver until the next resolution; a name with a slash comes back unchanged
// (the caller's own pointer).
const char* resolve_file_name(const char* name);
// Resolves a blank-padded name field of the given width into a blank-padded output
// field. Returns 1, -2 (does not resolve), -3 (path longer than the field; field
// unchanged), -1 (no memory).
int resolve_file_name_into(const char* name, int name_width, char* out, int out_width);
// Loads the redirection table from LWPATH.NAM (once; silently empty when absent).
void load_redirection_table();

// Wanted permissions of check_access, combined by addition.
constexpr int kAccessRead = 4;
constexpr int kAccessWrite = 2;
constexpr int kAccessSearch = 1;
enum class FileType { kAny, kRegular, kDirectory, kSymlink };
// Returns 0 when path has the wanted type and permissions for the effective user, else -1
// with errno set.
int check_access(const char* path, int wanted, FileType type);

// Returns a descriptor for the named site file, opened once and kept in the named-file
// table (15 entries, oldest dropped first); -1 when it does not resolve or cannot be opened.
int open_named_file(const char* name);

// Shell-style wildcard match of the whole name (*, ?, [...] sets, backslash escapes).
bool wildcard_match(const char* pattern, const char* name);

// Test hook: forgets the search path, redirection table, writable directory, ids and the
// named-file table (closing its descriptors).
void sitefiles_reset_for_test();

}  // namespace hazeview

#endif  // HAZEVIEW_SITEFILES_RESOLVE_H_
