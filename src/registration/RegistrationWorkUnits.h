#pragma once

namespace zentrel
{
// The work units of every registration, whatever runs beside it: a metric's
// sums are split into this many parts and added in their order, so its
// numbers do not depend on how many threads there are or on the machine.
constexpr unsigned int kRegistrationWorkUnits = 16;
} // namespace zentrel
