// Turns the engine's failures into the public entries' statuses, so that no
// exception crosses into a C caller.
#pragma once

#include <new>
#include <stdexcept>

#include "kolvex/kolvex.h"
#include "base/util.h"

template <typename F>
kolvex_status KolvexStatusOf(F&& run) {
  try {
    return run();
  } catch (const KolvexOutOfMemoryError&) {
    return KOLVEX_OUT_OF_MEMORY;
  } catch (const std::bad_alloc&) {
    return KOLVEX_OUT_OF_MEMORY;
  } catch (const std::length_error&) {
    return KOLVEX_OUT_OF_MEMORY;
  }
}
