// The wire's limits for the tools, from the protocol's own constants.
#include "protocol/frame.h"
#include "protocol/groups.h"
#include "tool_support.h"

namespace qx318::tools {

const int32_t kLastAddress = kAddressMask;
const uint32_t kMostMeasureValues = 2 * kMax14BitValue;
const uint32_t kValueBitsPerGroup = kBitsPerGroup;

}  // namespace qx318::tools
