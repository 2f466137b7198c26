#include "blocksplitter.h"
