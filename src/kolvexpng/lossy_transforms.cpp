#include "png_internal.h"
