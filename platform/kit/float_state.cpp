// The floating-point state of the calling thread: the SSE control and status word.
#include "platform/kit.h"

#include <xmmintrin.h>

ULONG KitGetFloatState() { return _mm_getcsr(); }

void KitSetFloatState(ULONG state) { _mm_setcsr(state); }
