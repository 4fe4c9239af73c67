// A stand-in for a terminal entity: a list of types, each an endpoint kind with the vendor code the device knows
// it by and its jacks, and the current kind. Setting a kind selects the first type of that kind on the device
// (vendor request 0x81, wValue 0x0800, the two-byte code; its status is not used) and fails with
// STATUS_UNSUCCESSFUL for a kind no type has; SyncWithDevice reads the device's current code back, as the status
// interrupt of a switching device makes the real entity do.
#pragma once

#include <vector>

#include "driver/function/test_unit_request.h"
#include "function/uac_entity.h"

struct TestTerminalType {
    ULONG kind;
    USHORT code;
    std::vector<JackRecord> jacks;
};

class CTestTerminal : public ITerminalNode, public CUacEntity {
public:
    DECLARE_STD_UNKNOWN();
    CTestTerminal(ULONG id, std::vector<TestTerminalType> types)
        : CUacEntity(nullptr, id), m_types(std::move(types)), m_current(m_types.empty() ? 0 : m_types[0].kind)
    {
        m_Id = id;
        m_Kind = 3;
    }

    // The types as they are reported; a test changes them to model a plug or a failing read.
    std::vector<TestTerminalType>& Types() { return m_types; }
    NTSTATUS m_jackCountStatus = STATUS_SUCCESS;
    NTSTATUS m_kindStatus = STATUS_SUCCESS;
    std::vector<ULONG> m_setKinds;  // every SetKind call

    NTSTATUS SyncWithDevice()
    {
        UCHAR code[2] = {};
        NTSTATUS status =
            SendUnitRequest(m_pHal, URB_FUNCTION_VENDOR_INTERFACE, 0x81, 0x0800, static_cast<UCHAR>(m_Id), code, 2, TRUE);
        if (NT_SUCCESS(status)) {
            for (const auto& type : m_types) {
                if (type.code == (code[0] | code[1] << 8)) {
                    m_current = type.kind;
                }
            }
        }
        return status;
    }

    NTSTATUS GetKind(ULONG* kind) override
    {
        if (kind == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        if (NT_SUCCESS(m_kindStatus)) {
            *kind = m_current;
        }
        return m_kindStatus;
    }
    NTSTATUS GetKindCount(ULONG* count) override
    {
        *count = static_cast<ULONG>(m_types.size());
        return STATUS_SUCCESS;
    }
    NTSTATUS GetKinds(ULONG* kinds) override
    {
        for (size_t i = 0; i < m_types.size(); ++i) {
            kinds[i] = m_types[i].kind;
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS SetKind(ULONG kind) override
    {
        m_setKinds.push_back(kind);
        if (kind == m_current) {
            return STATUS_SUCCESS;
        }
        for (const auto& type : m_types) {
            if (type.kind == kind) {
                m_current = kind;
                UCHAR code[2] = {static_cast<UCHAR>(type.code), static_cast<UCHAR>(type.code >> 8)};
                SendUnitRequest(m_pHal, URB_FUNCTION_VENDOR_INTERFACE, 0x81, 0x0800, static_cast<UCHAR>(m_Id), code, 2,
                                FALSE);
                return STATUS_SUCCESS;
            }
        }
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS GetJackCount(ULONG* count, ULONG typeIndex) override
    {
        if (count == nullptr || typeIndex >= m_types.size()) {
            return STATUS_INVALID_PARAMETER;
        }
        if (NT_SUCCESS(m_jackCountStatus)) {
            *count = static_cast<ULONG>(m_types[typeIndex].jacks.size());
        }
        return m_jackCountStatus;
    }
    NTSTATUS GetJackDescriptions(ULONG size, JackRecord* records, ULONG typeIndex) override
    {
        if (records == nullptr || typeIndex >= m_types.size()) {
            return STATUS_INVALID_PARAMETER;
        }
        const auto& jacks = m_types[typeIndex].jacks;
        if (jacks.empty() || size < jacks.size() * sizeof(JackRecord)) {
            return STATUS_INVALID_PARAMETER;
        }
        std::memcpy(records, jacks.data(), jacks.size() * sizeof(JackRecord));
        return STATUS_SUCCESS;
    }
    NTSTATUS GetCapabilities(HalCapabilities*) override { return STATUS_NOT_IMPLEMENTED; }

    using CTopoNode::GetKind;

private:
    std::vector<TestTerminalType> m_types;
    ULONG m_current;
};

inline NTSTATUS CTestTerminal::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    return AnswerInterface(this, static_cast<ITerminalNode*>(this), IID_ITerminalNode, riid, ppvObject,
                           CUacEntity::NonDelegatingQueryInterface(riid, ppvObject));
}
