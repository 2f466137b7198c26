#include "packagemerge.h"
