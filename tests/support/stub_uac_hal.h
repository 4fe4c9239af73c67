// The IUacHal part of every HAL stand-in: the stream renaming recorded (every terminal id, in order) and answered
// with a status a test can change, the callback object the stand-in publishes node changes on (none while a test
// makes the call fail), and no descriptor parsing. A stand-in derives from it beside its HAL part and names its
// callback object; TestCallbackObject makes one that is its own.
#pragma once

#include <vector>

#include "hal/iuac_hal.h"

struct StubUacHal : public IUacHal {
    std::vector<ULONG> m_named;
    NTSTATUS m_nameStatus = STATUS_SUCCESS;
    NTSTATUS m_callbackStatus = STATUS_SUCCESS;

    NTSTATUS NameStreams(ULONG terminalId) override
    {
        m_named.push_back(terminalId);
        return m_nameStatus;
    }
    NTSTATUS GetCallbackObject(PVOID* callbackObject) override
    {
        if (callbackObject == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        *callbackObject = NT_SUCCESS(m_callbackStatus) ? UacCallbackObject() : nullptr;
        return m_callbackStatus;
    }
    NTSTATUS ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR, PUSB_INTERFACE_DESCRIPTOR, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }

protected:
    // The callback object node changes are published on, without a reference.
    virtual PVOID UacCallbackObject() = 0;
};

// A named kernel callback object of a HAL stand-in, created with it and dereferenced with it.
class TestCallbackObject {
public:
    explicit TestCallbackObject(PCWSTR name)
    {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, name);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        ExCreateCallback(&m_object, &oa, TRUE, TRUE);
    }
    ~TestCallbackObject() { ObDereferenceObject(m_object); }
    TestCallbackObject(const TestCallbackObject&) = delete;
    TestCallbackObject& operator=(const TestCallbackObject&) = delete;

    PCALLBACK_OBJECT Get() const { return m_object; }

private:
    PCALLBACK_OBJECT m_object = nullptr;
};
