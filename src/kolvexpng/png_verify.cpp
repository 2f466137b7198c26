#include "png_verify.h"
