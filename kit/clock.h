// Millisecond clock of the graphics kit. Stands in for the kit's tick count.
// Monotonic (steady clock), counted from the first call in the process; wraps
// after about 24 days like the original. Depends on: the standard library.
#pragma once

namespace kit {

int GetNowCount();

}  // namespace kit
