#include "squeeze.h"
