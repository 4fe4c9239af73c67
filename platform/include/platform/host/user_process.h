// The host's side of user processes, as far as the machine has them: the caller's word size for the requests a
// thread sends, user events behind handles, and the user views of memory descriptors. Driver code never
// includes this.
#pragma once

#include <cstddef>

#include "platform/sync.h"

namespace platform {

// The requests this thread sends come from a 32-bit (or a 64-bit) process until changed.
void SetCallerIs32Bit(bool is32Bit);

// A user event behind a handle of the caller's: the event lives while the handle or a reference holds it.
HANDLE CreateUserEvent(PKEVENT* event);
void CloseUserHandle(HANDLE handle);

// User views of memory descriptors still mapped, and a switch that makes every later mapping fail.
size_t UserMappings();
void FailUserMappings(bool fail);

}  // namespace platform
