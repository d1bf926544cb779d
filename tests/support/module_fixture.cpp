// A module for the loader's tests: one exported function, and one that stays inside the module.
#include "platform/module.h"

namespace {

int hidden_twice(int x) { return 2 * x; }

}  // namespace

VANTELO_MODULE_EXPORT int vantelo_fixture_twice(int x) { return hidden_twice(x); }
