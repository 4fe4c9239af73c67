#include "chips/7250/feature_unit_7250.h"

#include "chips/7250/effect_nodes_7250.h"
#include "function/entity_node_builder.h"

NTSTATUS CFeatureUnit7250::BuildNodes(IAudioHal* hal)
{
    // The mixdown's node comes first, so the headphone node's id is one above it.
    return BuildNodesWithTag(hal, CHIP_7250_TAG, BuildControlNode<CMixdownNode7250>,
                             BuildControlNode<CVhpNode7250>);
}
