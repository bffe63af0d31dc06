// A small owner for an argument-table handle of the command-text library, so that every
// path out of a parse (early failures included) releases the table it made.
#ifndef HAZEVIEW_SERVER_TABLE_HANDLE_H_
#define HAZEVIEW_SERVER_TABLE_HANDLE_H_

#include "arg/args.h"

namespace hazeview {

class TableHandle {
 public:
  explicit TableHandle(int handle) : handle_(handle) {}
  ~TableHandle() { release(); }
  TableHandle(const TableHandle&) = delete;
  TableHandle& operator=(const TableHandle&) = delete;
  TableHandle(TableHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  TableHandle& operator=(TableHandle&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = other.handle_;
      other.handle_ = -1;
    }
    return *this;
  }
  // Returns the handle (negative when the parse failed).
  int get() const { return handle_; }
  bool valid() const { return handle_ > 0; }
  // Frees the table now (nothing when there is none).
  void release() {
    if (handle_ > 0) arg_free(handle_);
    handle_ = -1;
  }

 private:
  int handle_;
};

}  // namespace hazeview

#endif  // HAZEVIEW_SERVER_TABLE_HANDLE_H_
