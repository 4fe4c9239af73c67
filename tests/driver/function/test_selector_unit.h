// A stand-in for the USB Audio Class 1.0 selector unit entity: it answers ISelectorNode with the unit's class
// requests (GET_CUR and SET_CUR, wValue 0, one byte) and its input count from the descriptor.
#pragma once

#include "driver/function/test_unit_request.h"
#include "function/uac_entity.h"

class CTestSelectorUnit : public ISelectorNode, public CUacEntity {
public:
    DECLARE_STD_UNKNOWN();
    explicit CTestSelectorUnit(ULONG id) : CUacEntity(nullptr, id) {}

    // Reads the descriptor in the UAC 1.0 selector unit layout: byte 2 the subtype, byte 3 the
    // unit id, byte 4 the number of input pins, then one source id per pin from byte 5. With 3
    // pins, bytes 5 to 7 become the three sources.
    NTSTATUS InitDescriptor(const UCHAR* descriptor, IAudioHal* hal) override
    {
        NTSTATUS status = CUacEntity::InitDescriptor(descriptor, hal);
        if (NT_SUCCESS(status)) {
            m_Id = descriptor[3];
            m_Kind = descriptor[2];
            // Sized for 255, the largest count one byte can hold, so every pin the descriptor
            // lists fits.
            ULONG sources[255] = {};
            for (ULONG i = 0; i < descriptor[4]; ++i) {
                sources[i] = descriptor[5 + i];
            }
            status = SetSources(descriptor[4], sources);
        }
        return status;
    }

    NTSTATUS GetValue(ULONG* input) override
    {
        if (input == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        UCHAR byte = 0;
        // A class GET_CUR for wValue 0, one byte in. The byte is widened into *input only on
        // success, so a failed request leaves the caller's value as it was.
        NTSTATUS status = SendUnitRequest(m_pHal, URB_FUNCTION_CLASS_INTERFACE, 0x81, 0, m_pDescriptor[3], &byte, 1, TRUE);
        if (NT_SUCCESS(status)) {
            *input = byte;
        }
        return status;
    }
    NTSTATUS SetValue(ULONG input) override
    {
        // Selector inputs are numbered from 1. With 3 pins, 1 to 3 pass, while 0 and 4 are
        // rejected before any request is sent.
        if (input == 0 || input > m_pDescriptor[4]) {
            return STATUS_INVALID_PARAMETER;
        }
        UCHAR byte = static_cast<UCHAR>(input);
        return SendUnitRequest(m_pHal, URB_FUNCTION_CLASS_INTERFACE, 0x01, 0, m_pDescriptor[3], &byte, 1, FALSE);
    }
    NTSTATUS GetInputCount(ULONG* count) override
    {
        if (count == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        *count = m_pDescriptor[4];
        return STATUS_SUCCESS;
    }
    NTSTATUS AddListener(INodeLink*) override { return STATUS_NOT_IMPLEMENTED; }
};

inline NTSTATUS CTestSelectorUnit::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    // The base answers first. Only when it fails for IID_ISelectorNode is the selector interface
    // handed out, with one added reference that the caller must release.
    NTSTATUS status = CUacEntity::NonDelegatingQueryInterface(riid, ppvObject);
    if (NT_SUCCESS(status) || ppvObject == nullptr || !IsEqualGUIDAligned(riid, IID_ISelectorNode)) {
        return status;
    }
    *ppvObject = static_cast<ISelectorNode*>(this);
    AddRef();
    return STATUS_SUCCESS;
}
