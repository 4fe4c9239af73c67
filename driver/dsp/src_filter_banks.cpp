// The banks themselves, generated; see data/README.md.
#include "dsp/src_filter_banks.h"

#include "../../data/src_filter_banks.inc"
