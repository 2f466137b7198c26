#include "lz77.h"
