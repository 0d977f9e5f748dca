#include "cvtools/compat/compat.h"
// Out-of-line pieces of the compat layer live in the files beside this one.
