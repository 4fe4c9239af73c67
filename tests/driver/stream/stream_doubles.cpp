// The stream doubles' interface maps, and PortCls's port, subdevice and connection calls as doubles that log.
#include "stream_doubles.h"

#include <type_traits>

// Answers riid with this object cast to iface and AddRef'd; any other IID falls through to the
// next check.
#define ANSWER(iid, iface)                                  \
    if (IsEqualGUID(riid, iid)) {                           \
        *ppv = static_cast<iface*>(this);                   \
        AddRef();                                           \
        return STATUS_SUCCESS;                              \
    }

NTSTATUS TestTerminal::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    // Only the terminal interface is added here; every other IID goes to the node base class.
    ANSWER(IID_ITerminalNode, ITerminalNode)
    return CTopoNode::NonDelegatingQueryInterface(riid, ppv);
}

NTSTATUS TestSelector::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    ANSWER(IID_IOutputTypeSelector, IOutputTypeSelector)
    return CTopoNode::NonDelegatingQueryInterface(riid, ppv);
}

NTSTATUS TestProcessor::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    ANSWER(IID_IStreamProcessingNode, IStreamProcessingNode)
    return CTopoNode::NonDelegatingQueryInterface(riid, ppv);
}

NTSTATUS TestHal::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    // The HAL double answers its own interface; all else goes to CUnknown.
    ANSWER(IID_IAudioHal, IAudioHal)
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

template <class IMiniportKind, class IPortKind>
NTSTATUS TestMiniport<IMiniportKind, IPortKind>::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    // Decided at compile time: the wave instantiation answers IID_IMiniportWaveCyclic, the
    // topology one IID_IMiniportTopology.
    const bool wave = std::is_same_v<IMiniportKind, IMiniportWaveCyclic>;
    // IID_IMiniport and the kind's own IID both return the miniport interface, so either query
    // reaches the same object.
    if (IsEqualGUID(riid, IID_IMiniport) || IsEqualGUID(riid, wave ? IID_IMiniportWaveCyclic : IID_IMiniportTopology)) {
        *ppv = static_cast<IMiniportKind*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    ANSWER(IID_ISubdeviceInfo, ISubdeviceInfo)
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}
// Both kinds are instantiated here because the template's QueryInterface is defined in this file
// only.
template class TestMiniport<IMiniportWaveCyclic, IPortWaveCyclic>;
template class TestMiniport<IMiniportTopology, IPortTopology>;

namespace {
// All bits set until a wave miniport has been created.
ULONG g_lastIndex = ~0u;
}

NTSTATUS CreateTestWaveMiniport(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE, ULONG engineIndex)
{
    // Every created miniport is named "EngineWave" with bridge pin 42.
    auto* miniport = new (NonPagedPoolNx, TEST_TAG) TestWaveMiniport(u"EngineWave", 42);
    miniport->AddRef();
    *unknown = static_cast<ISubdeviceInfo*>(miniport);
    // Kept so a test can check which engine index the creator was called for.
    g_lastIndex = engineIndex;
    return STATUS_SUCCESS;
}

ULONG LastWaveMiniportIndex() { return g_lastIndex; }
