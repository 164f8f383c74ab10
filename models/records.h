#pragma once

// Bungie's web API records, each named after its schema, each member after its JSON key with the
// first letter upper-cased. Members that nothing here reads are declared by key and kind only
// (checked, not stored); records deeper than anything read are checked only to be objects.
//
// One header per schema family; this one gathers them.
#include "models/definitions.h"  // IWYU pragma: export
#include "models/envelope.h"     // IWYU pragma: export
#include "models/history.h"      // IWYU pragma: export
#include "models/profile.h"      // IWYU pragma: export
