// What the device-bound switch and level nodes share: the binding to a feature-unit entity's control, the values
// restored at Init and persisted per output kind, ApplyAll, Refresh and the reload on an output-type change.
#pragma once

#include "core/mutex_lock.h"
#include "core/settings_registry.h"
#include "function/node_settings.h"
#include "function/topo_level_node.h"
#include "function/topo_switch_node.h"
#include "function/uac_controls.h"

// TLeaf: the generic leaf of the node's kind; TValue: BYTE (switch) or LONG (level); TControl: the entity's
// interface for that value.
template <class TLeaf, class TValue, class TControl>
class CUacBoundNode : public TLeaf {
public:
    CUacBoundNode(PUNKNOWN outer, ULONG id) : TLeaf(outer, id) {}

    using TLeaf::Init;
    // Binds the node to the entity's control and reads its channels: the device values with the persisted values
    // of output kind 0 laid over them. Nothing is sent; ApplyAll does that.
    NTSTATUS Init(ITopoNode* entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject)
    {
        m_pEntity = entity;
        TControl* control = nullptr;
        NTSTATUS status = QueryControl(&control);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        ULONG channels = 0;
        status = control->GetChannelCount(controlSelector, &channels);
        if (NT_SUCCESS(status)) {
            m_ulControlSelector = controlSelector;
            status = InitFamily(control, channels);
        }
        if (NT_SUCCESS(status)) {
            m_pDeviceObject = deviceObject;
            for (ULONG i = 0; i < channels; ++i) {
                TValue value = 0;
                if (!NT_SUCCESS(control->GetValue(controlSelector, i, &value))) {
                    value = 0;
                }
                Values()[i] = value;
                LoadSetting(i);
            }
        }
        control->Release();
        return status;
    }

    // Every cached value to the device (and the registry), through the class's own SetValue.
    NTSTATUS ApplyAll() override
    {
        if (this->m_ulChannels == 0) {
            return STATUS_INVALID_PARAMETER;
        }
        CKMutexLockHold hold(m_ValueLock);
        NTSTATUS status = STATUS_SUCCESS;
        for (ULONG i = 0; i < this->m_ulChannels && NT_SUCCESS(status); ++i) {
            status = this->SetValue(i, Values()[i]);
        }
        return status;
    }

    // The device's values into the cache and the registry. The caller publishes the change.
    NTSTATUS Refresh() override
    {
        CKMutexLockHold hold(m_ValueLock);
        TControl* control = nullptr;
        NTSTATUS status = QueryControl(&control);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        for (ULONG i = 0; i < this->m_ulChannels; ++i) {
            TValue value = 0;
            status = control->GetValue(m_ulControlSelector, i, &value);
            if (NT_SUCCESS(status)) {
                status = ApplyRefreshed(i, value);
            }
            if (!NT_SUCCESS(status)) {
                break;
            }
            Values()[i] = value;
            StoreSetting(i);
        }
        control->Release();
        return status;
    }

    // The new kind's values for the channels that kind shows, applied to the device; the other channels keep theirs.
    // The change is published once the node is done with it.
    NTSTATUS OnOutputTypeChanged(ULONG endpointKind, PVOID callbackObject) override
    {
        {
            CKMutexLockHold hold(m_ValueLock);
            this->m_ulOutputKind = endpointKind;
            ULONG channels = 0;
            this->GetChannelCount(&channels);
            for (ULONG i = 0; i < channels && i < this->m_ulChannels; ++i) {
                LoadSetting(i);
                this->SetValue(i, Values()[i]);
            }
        }
        PublishNodeChange(callbackObject, this->GetId());
        return STATUS_SUCCESS;
    }

protected:
    // The family's own Init with what the control tells of its channels.
    virtual NTSTATUS InitFamily(TControl* control, ULONG channels) = 0;
    // What Refresh does with a value read from the device before it is cached; a failure ends the Refresh.
    virtual NTSTATUS ApplyRefreshed(ULONG channel, TValue value)
    {
        UNREFERENCED_PARAMETER(channel);
        UNREFERENCED_PARAMETER(value);
        return STATUS_SUCCESS;
    }

    TValue* Values()
    {
        if constexpr (sizeof(TValue) == 1) {
            return this->m_pValues;
        } else {
            return this->m_plValues;
        }
    }

    // The entity's control interface, with a reference; the entity's status when it has none.
    NTSTATUS QueryControl(TControl** control)
    {
        *control = nullptr;
        if (m_pEntity == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        NTSTATUS status = m_pEntity->QueryInterface(UacControlIid(*control), reinterpret_cast<PVOID*>(control));
        if (NT_SUCCESS(status) && *control == nullptr) {
            status = STATUS_UNSUCCESSFUL;
        }
        return status;
    }

    // Sends one value through the entity; the entity's status, or the query's when it has no control.
    NTSTATUS WriteDevice(ULONG channel, TValue value)
    {
        TControl* control = nullptr;
        NTSTATUS status = QueryControl(&control);
        if (NT_SUCCESS(status)) {
            status = control->SetValue(m_ulControlSelector, channel, value);
            control->Release();
        }
        return status;
    }

    // The persisted value of a channel for the current output kind over the cached one, when one is stored.
    void LoadSetting(ULONG channel)
    {
        AccessNodeSetting(m_pDeviceObject, REGISTRY_READ, this->GetId(), this->m_ulOutputKind, channel,
                          &Values()[channel], sizeof(TValue));
    }

    void StoreSetting(ULONG channel)
    {
        AccessNodeSetting(m_pDeviceObject, REGISTRY_WRITE, this->GetId(), this->m_ulOutputKind, channel,
                          &Values()[channel], sizeof(TValue));
    }

    void CacheAndStore(ULONG channel, TValue value)
    {
        Values()[channel] = value;
        StoreSetting(channel);
    }

    PDEVICE_OBJECT m_pDeviceObject = nullptr;
    ITopoNode* m_pEntity = nullptr;  // not a reference: the entity holds the node
    ULONG m_ulControlSelector = 0;
    // Makes each set (SetValue of every class, ApplyAll, the reload for a new output kind) and each Refresh one
    // step: a property request sets a value while the HAL's status thread refreshes the node from the device, and a
    // refresh that read the device before the set and cached after it would keep, report and persist the value the
    // user had just replaced. Every class that sets or refreshes takes it for its whole operation (it is recursive).
    CKMutexLock m_ValueLock;
};
