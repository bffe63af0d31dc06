// The process-wide handle table: numbered slots that name argument tables. Slots are
// 0-based; callers outside this module speak of handles (slot + 1).
#include <new>
#include <vector>

#include "arg/args.h"
#include "arg/codes.h"
#include "arg/messages.h"

namespace hazeview {
namespace {

// Holds a growable vector of slots, each either in use with a borrowed table pointer or marked
// free. argutil takes a slot with handle_new, fills it with handle_put, reads it with handle_get
// and gives it back with handle_free. Free slots are reused lowest first, and the vector is cut
// back from the end when a freed slot has no in-use slot after it.
constexpr char kModule[] = "handle";

struct Slot {
  ArgumentTable* table = nullptr;  // not owned: argutil owns the tables
  // A slot handed out by handle_new counts as in use (free is false) even while its table is still
  // null.
  bool free = false;
};

std::vector<Slot>& slots() {
  static std::vector<Slot> table;
  return table;
}

}  // namespace

int handle_new() {
  std::vector<Slot>& s = slots();
  for (size_t i = 0; i < s.size(); ++i) {
    // Reuses the lowest free slot and resets it to in use with no table; for example, slots [A,
    // free, B] give slot 1.
    if (s[i].free) {
      s[i] = Slot{};
      return static_cast<int>(i);
    }
  }
  try {
    s.push_back(Slot{});
  } catch (const std::bad_alloc&) {
    report_memory_failure(kModule, "realloc", __LINE__,
                          static_cast<long>((s.size() + 1) * sizeof(Slot)));
    return kOutOfMemory;
  }
  return static_cast<int>(s.size() - 1);
}

int handle_put(int slot, ArgumentTable* table) {
  std::vector<Slot>& s = slots();
  if (slot < 0) return kBadParameter;
  if (static_cast<size_t>(slot) >= s.size()) {
    report_failure(kModule, "parameter", __LINE__,
                   format_text("invalid parm - can't put pointer for handle=%d", slot).c_str());
    return kBadParameter;
  }
  s[slot].table = table;
  // The table is stored even in a free slot, but handle_get hides it for as long as the slot stays
  // free.
  return s[slot].free ? -1 : 0;
}

int handle_get(int slot, ArgumentTable** table) {
  std::vector<Slot>& s = slots();
  if (table == nullptr) {
    report_failure(
        kModule, "parameter", __LINE__,
        format_text("missing void **ret_ptr - can't get pointer for handle=%d", slot).c_str());
    return kBadParameter;
  }
  if (slot < 0 || s.empty()) return kBadParameter;
  if (static_cast<size_t>(slot) >= s.size()) {
    report_failure(kModule, "parameter", __LINE__,
                   format_text("invalid parm - can't get pointer for handle=%d", slot).c_str());
    return kBadParameter;
  }
  *table = s[slot].free ? nullptr : s[slot].table;
  return 0;
}

int handle_free(int slot) {
  std::vector<Slot>& s = slots();
  if (slot < 0) return kBadParameter;
  if (static_cast<size_t>(slot) >= s.size()) {
    report_failure(kModule, "parameter", __LINE__,
                   format_text("invalid parm - can't free invalid handle=%d", slot).c_str());
    return kBadParameter;
  }
  s[slot].free = true;
  s[slot].table = nullptr;
  bool later_in_use = false;
  for (size_t i = static_cast<size_t>(slot) + 1; i < s.size(); ++i) {
    if (!s[i].free) {
      later_in_use = true;
      break;
    }
  }
  // Shrinking never allocates, so it cannot fail here.
  if (!later_in_use) s.resize(static_cast<size_t>(slot));
  return 0;
}

int handle_count() { return static_cast<int>(slots().size()); }

void handle_reset_for_test() { slots().clear(); }

}  // namespace hazeview
