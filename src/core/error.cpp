#include "core/error.h"

namespace vrel {

const Error errUnpaired{"device is not paired"};

}  // namespace vrel
