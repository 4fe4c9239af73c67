// Small doubles around the nodes: listeners that record what a selector or an output-type selector tells them
// (into one shared log, so the order across listeners shows), a clock source entity, and a HAL that answers
// IUacHal only (the shared stand-in's renaming record, with a real callback object).
#pragma once

#include <string>
#include <vector>

#include "function/uac_entity.h"
#include "hal/iuac_hal.h"
#include "support/stub_uac_hal.h"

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
    return AnswerInterface(this, static_cast<IClockNode*>(this), IID_IClockNode, riid, ppvObject,
                           CUacEntity::NonDelegatingQueryInterface(riid, ppvObject));
}

// The HAL as an output-type selector sees it: IUacHal only, with a callback object of its own.
class CTestUacHal : public StubUacHal, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CTestUacHal() : CUnknown(nullptr), m_callback(u"\\Callback\\TestUacHal") {}

    PCALLBACK_OBJECT Callback() const { return m_callback.Get(); }

protected:
    PVOID UacCallbackObject() override { return m_callback.Get(); }

private:
    TestCallbackObject m_callback;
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
