// Dataset resolution internals shared with its tests: the process-wide context name list.
#ifndef HAZEVIEW_SERVER_DATASET_INTERNAL_H_
#define HAZEVIEW_SERVER_DATASET_INTERNAL_H_

#include <string>
#include <vector>

namespace hazeview {

// Status codes of resolve_dataset.
constexpr int kResolveFound = 0;
constexpr int kResolveNoText = -100;
constexpr int kResolveUnparsable = -1;
constexpr int kResolveNoGroup = -2;
constexpr int kResolveNoDescriptor = -3;
constexpr int kResolveNoEntry = -5;
constexpr int kResolveBadLine = -6;
constexpr int kResolveBadN1 = -7;
constexpr int kResolveBadN2 = -8;
constexpr int kResolveBadK = -9;
constexpr int kResolveBadType = -10;
constexpr int kResolveBadC = -11;
constexpr int kResolveBadQ = -12;
constexpr int kResolveBadR1 = -13;
constexpr int kResolveBadR2 = -14;
constexpr int kResolveBadRt = -15;
constexpr int kResolveNoMemory = -16;
constexpr int kResolveNotLocated = -17;
constexpr int kResolveNotOpened = -18;
constexpr int kResolveBadMask = -20;
constexpr int kResolveNoDay = -50;

// Codes of replace_first.
constexpr int kReplaceBadText = -1;
constexpr int kReplaceNotFound = -2;
constexpr int kReplaceTooLong = -3;

// Codes of register_context_names.
constexpr int kContextNoCount = -100801;
constexpr int kContextNoName = -100802;
constexpr int kContextNoMemory = -100803;

// Returns the names of the last successful registration (empty before any).
const std::vector<std::string>& context_names();
// Test hook: forgets the registered names.
void context_names_reset_for_test();

}  // namespace hazeview

#endif  // HAZEVIEW_SERVER_DATASET_INTERNAL_H_
