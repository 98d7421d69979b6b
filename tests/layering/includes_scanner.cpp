// Compiled by the layering checks: from the scan layer this include resolves; from any layer
// below it the include must not be found.
#include "pellor_tessel/scan/scanner.hpp"
