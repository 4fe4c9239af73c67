// Selector and mixer nodes start with one placeholder source (id 0) per input of their unit; the entity base
// writes the upstream ids over them once every entity exists.
#pragma once

#include "function/node_interfaces.h"

// node->SetSources(count, zeros) with the zeros from paged pool under tag for the call.
NTSTATUS SetPlaceholderSources(ITopoNode* node, ULONG count, ULONG tag);
