// Small doubles around the nodes: listeners that record what a selector or an output-type selector tells them
// (into one shared log, so the order across listeners shows), a clock source entity, and a HAL that answers
// IUacHal with a real callback object and a stream renaming that records and can fail.
#pragma once

#include <string>
#include <vector>

#include "function/uac_entity.h"
#include "hal/iuac_hal.h"

inline constexpr ULONG kDoubleTag = MakePoolTag('T', 'e', 's', 't');

// Appends "name:call(args)" to a log and answers with a status a test can change.
class CRecordingListener : public INodeLink, public IOutputTypeListener, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CRecordingListener(std::vector<std::string>* log, std::string name)
        : CUnknown(nullptr), m_log(log), m_name(std::move(name))
    {
    }
    NTSTATUS m_status = STATUS_SUCCESS;

    NTSTATUS OnSelectionChanging(ULONG newInput, ULONG oldInput) override
    {
        return Record("changing(" + std::to_string(newInput) + "," + std::to_string(oldInput) + ")");
    }
    NTSTATUS SetSelection(ULONG input) override { return Record("selection(" + std::to_string(input) + ")"); }
    NTSTATUS SetInputIndex(ULONG input) override { return Record("input(" + std::to_string(input) + ")"); }
    NTSTATUS OnOutputTypeChanged(ULONG kind, PVOID callbackObject) override
    {
        return Record("kind(" + std::to_string(kind) + (callbackObject != nullptr ? ",cb)" : ",null)"));
    }

private:
    NTSTATUS Record(const std::string& call)
    {
        m_log->push_back(m_name + ":" + call);
        return m_status;
    }
    std::vector<std::string>* m_log;
    std::string m_name;
};

inline NTSTATUS CRecordingListener::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUIDAligned(riid, IID_INodeLink)) {
        *ppvObject = static_cast<INodeLink*>(this);
    } else if (IsEqualGUIDAligned(riid, IID_IOutputTypeListener)) {
        *ppvObject = static_cast<IOutputTypeListener*>(this);
    } else {
        return CUnknown::NonDelegatingQueryInterface(riid, ppvObject);
    }
    AddRef();
    return STATUS_SUCCESS;
}

inline CRecordingListener* MakeListener(std::vector<std::string>* log, const char* name)
{
    auto* listener = new (NonPagedPoolNx, kDoubleTag) CRecordingListener(log, name);
    listener->AddRef();
    return listener;
}

// A clock source entity: its rates, the rate it was last given, and statuses a test can change.
class CTestClock : public IClockNode, public CUacEntity {
public:
    DECLARE_STD_UNKNOWN();
    CTestClock(ULONG id, std::vector<ULONG> rates) : CUacEntity(nullptr, id), m_rates(std::move(rates)) { m_Kind = 10; }
    NTSTATUS m_countStatus = STATUS_SUCCESS;
    NTSTATUS m_setStatus = STATUS_SUCCESS;
    BYTE m_valid = 0;
    ULONG m_rate = 0;

    NTSTATUS GetSampleRates(ULONG* count, ULONG* rates) override
    {
        if (*count < m_rates.size()) {
            return STATUS_INVALID_PARAMETER;
        }
        *count = static_cast<ULONG>(m_rates.size());
        std::copy(m_rates.begin(), m_rates.end(), rates);
        return STATUS_SUCCESS;
    }
    NTSTATUS GetSampleRateCount(ULONG* count) override
    {
        *count = static_cast<ULONG>(m_rates.size());
        return m_countStatus;
    }
    NTSTATUS SetSampleRate(ULONG hertz) override
    {
        if (NT_SUCCESS(m_setStatus)) {
            m_rate = hertz;
        }
        return m_setStatus;
    }
    NTSTATUS GetSampleRate(ULONG* hertz) override
    {
        *hertz = m_rate;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetClockValid(BYTE* valid) override
    {
        *valid = m_valid;
        return STATUS_SUCCESS;
    }

private:
    std::vector<ULONG> m_rates;
};

inline NTSTATUS CTestClock::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    NTSTATUS status = CUacEntity::NonDelegatingQueryInterface(riid, ppvObject);
    if (NT_SUCCESS(status) || ppvObject == nullptr || !IsEqualGUIDAligned(riid, IID_IClockNode)) {
        return status;
    }
    *ppvObject = static_cast<IClockNode*>(this);
    AddRef();
    return STATUS_SUCCESS;
}

// The HAL as an output-type selector sees it: IUacHal only.
class CTestUacHal : public IUacHal, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CTestUacHal() : CUnknown(nullptr)
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Callback\\TestUacHal");
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        ExCreateCallback(&m_callback, &oa, TRUE, TRUE);
    }
    ~CTestUacHal() override { ObDereferenceObject(m_callback); }

    PCALLBACK_OBJECT Callback() const { return m_callback; }
    std::vector<ULONG> m_named;  // every terminal id NameStreams was given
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
        *callbackObject = NT_SUCCESS(m_callbackStatus) ? m_callback : nullptr;
        return m_callbackStatus;
    }
    NTSTATUS ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR, PUSB_INTERFACE_DESCRIPTOR, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }

private:
    PCALLBACK_OBJECT m_callback = nullptr;
};

inline NTSTATUS CTestUacHal::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (IsEqualGUIDAligned(riid, IID_IUacHal)) {
        *ppvObject = static_cast<IUacHal*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppvObject);
}
