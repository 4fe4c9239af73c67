// A stand-in for the feature-unit entity: it answers the on/off and level control interfaces the way the USB
// Audio Class 1.0 feature unit does (channel numbers from the descriptor's bitmaps, values converted between 16.16
// dB and the wire's 1/256 dB words or 1/4 dB bytes) and sends each request to a simulated unit's controls.
#pragma once

#include "function/uac_controls.h"
#include "function/uac_entity.h"
#include "usb/feature_unit_controls.h"

class CTestFeatureUnit : public IUacBoolControl, public IUacIntControl, public CUacEntity {
public:
    DECLARE_STD_UNKNOWN();
    explicit CTestFeatureUnit(sim::FeatureUnitControls& unit) : CUacEntity(nullptr, unit.UnitId()), m_unit(unit) {}

    // IUacBoolControl
    NTSTATUS GetValue(ULONG cs, ULONG channel, BYTE* value) override { return ReadCurrent(cs, channel, value); }
    NTSTATUS SetValue(ULONG cs, ULONG channel, BYTE value) override { return Write(cs, channel, value); }
    NTSTATUS GetChannelCount(ULONG cs, ULONG* count) override
    {
        if (count == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        const ULONG entries = Entries();
        ULONG logical = 0;
        for (ULONG e = 1; e < entries; ++e) {
            logical += m_unit.Has(static_cast<uint8_t>(cs), static_cast<uint8_t>(e)) ? 1 : 0;
        }
        if (logical != 0) {
            *count = logical;
            return STATUS_SUCCESS;
        }
        *count = m_unit.Has(static_cast<uint8_t>(cs), 0) ? 1 : 0;
        return *count != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }

    // IUacIntControl
    NTSTATUS GetValue(ULONG cs, ULONG channel, LONG* value) override { return ReadCurrent(cs, channel, value); }
    NTSTATUS SetValue(ULONG cs, ULONG channel, LONG value) override { return Write(cs, channel, ToWire(cs, value)); }
    NTSTATUS GetRange(ULONG cs, LONG* max, LONG* min, LONG* resolution) override
    {
        if (max == nullptr || min == nullptr || resolution == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        ULONG count = 0;
        NTSTATUS status = GetChannelCount(cs, &count);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        ULONG cn = 0;
        for (ULONG e = 1; e <= count && cn == 0; ++e) {
            cn = m_unit.Has(static_cast<uint8_t>(cs), static_cast<uint8_t>(e)) ? e : 0;
        }
        LONG raw[3] = {};
        const uint8_t requests[3] = {FeatureUnitRequest::GET_MAX, FeatureUnitRequest::GET_MIN,
                                     FeatureUnitRequest::GET_RES};
        for (int i = 0; i < 3; ++i) {
            status = Transfer(requests[i], cs, cn, &raw[i]);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        *max = ToLevel(cs, raw[0]);
        *min = ToLevel(cs, raw[1]);
        *resolution = ToLevel(cs, raw[2]);
        return STATUS_SUCCESS;
    }

    // The channel number a node's channel index goes out with.
    NTSTATUS ChannelNumber(ULONG cs, ULONG channel, ULONG* cn)
    {
        ULONG count = 0;
        NTSTATUS status = GetChannelCount(cs, &count);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (channel >= count) {
            return STATUS_INVALID_PARAMETER;
        }
        ULONG entry = count > 1 ? channel + 1 : channel;
        if (!m_unit.Has(static_cast<uint8_t>(cs), static_cast<uint8_t>(entry))) {
            if (count != 1 || !m_unit.Has(static_cast<uint8_t>(cs), static_cast<uint8_t>(entry + 1))) {
                return STATUS_INVALID_PARAMETER;
            }
            ++entry;
        }
        *cn = entry;
        return STATUS_SUCCESS;
    }

    // The wire value of a level and back: 1/256 dB words (0x8000 silence) or 1/4 dB bytes.
    static LONG ToLevel(ULONG cs, LONG raw)
    {
        return sim::FeatureUnitControls::Width(static_cast<uint8_t>(cs)) == 1 ? raw * 16384 : raw * 256;
    }
    static LONG ToWire(ULONG cs, LONG level)
    {
        if (sim::FeatureUnitControls::Width(static_cast<uint8_t>(cs)) == 1) {
            return static_cast<int8_t>(level >> 14);
        }
        return level == static_cast<LONG>(0x80000000) ? -32768 : static_cast<int16_t>(level >> 8);
    }

private:
    struct FeatureUnitRequest {
        static constexpr uint8_t SET_CUR = sim::FeatureUnitControls::SET_CUR;
        static constexpr uint8_t GET_CUR = sim::FeatureUnitControls::GET_CUR;
        static constexpr uint8_t GET_MIN = sim::FeatureUnitControls::GET_MIN;
        static constexpr uint8_t GET_MAX = sim::FeatureUnitControls::GET_MAX;
        static constexpr uint8_t GET_RES = sim::FeatureUnitControls::GET_RES;
    };

    ULONG Entries() const
    {
        const auto& d = m_unit.Descriptor();
        return d.size() > 5 && d[5] != 0 ? (d[0] - 6) / d[5] : 0;
    }

    // The current value of a switch (the byte as it stands) or of a level (converted).
    template <class T>
    NTSTATUS ReadCurrent(ULONG cs, ULONG channel, T* value)
    {
        if (value == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        LONG raw = 0;
        NTSTATUS status = Read(FeatureUnitRequest::GET_CUR, cs, channel, &raw);
        if (NT_SUCCESS(status)) {
            *value = sizeof(T) == 1 ? static_cast<T>(raw) : static_cast<T>(ToLevel(cs, raw));
        }
        return status;
    }

    NTSTATUS Read(uint8_t request, ULONG cs, ULONG channel, LONG* raw)
    {
        ULONG cn = 0;
        NTSTATUS status = ChannelNumber(cs, channel, &cn);
        return NT_SUCCESS(status) ? Transfer(request, cs, cn, raw) : status;
    }

    NTSTATUS Write(ULONG cs, ULONG channel, LONG raw)
    {
        ULONG cn = 0;
        NTSTATUS status = ChannelNumber(cs, channel, &cn);
        return NT_SUCCESS(status) ? Transfer(FeatureUnitRequest::SET_CUR, cs, cn, &raw) : status;
    }

    // One class request on the AudioControl interface (number 0); a stall is an unsuccessful request.
    NTSTATUS Transfer(uint8_t request, ULONG cs, ULONG cn, LONG* raw)
    {
        const uint16_t width = sim::FeatureUnitControls::Width(static_cast<uint8_t>(cs));
        uint8_t block[2] = {};
        if (request == FeatureUnitRequest::SET_CUR) {
            block[0] = static_cast<uint8_t>(*raw);
            block[1] = static_cast<uint8_t>(*raw >> 8);
        }
        const uint16_t wValue = static_cast<uint16_t>(cs << 8 | cn);
        const uint16_t wIndex = static_cast<uint16_t>(m_unit.UnitId() << 8);
        if (!m_unit.HandleClassRequest(request, wValue, wIndex, block, width)) {
            return STATUS_UNSUCCESSFUL;
        }
        if (request != FeatureUnitRequest::SET_CUR) {
            *raw = width == 1 ? static_cast<int8_t>(block[0]) : static_cast<int16_t>(block[0] | block[1] << 8);
        }
        return STATUS_SUCCESS;
    }

    sim::FeatureUnitControls& m_unit;
};

inline NTSTATUS CTestFeatureUnit::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    NTSTATUS status = CUacEntity::NonDelegatingQueryInterface(riid, ppvObject);
    if (NT_SUCCESS(status) || ppvObject == nullptr) {
        return status;
    }
    if (IsEqualGUIDAligned(riid, IID_IUacBoolControl)) {
        *ppvObject = static_cast<IUacBoolControl*>(this);
    } else if (IsEqualGUIDAligned(riid, IID_IUacIntControl)) {
        *ppvObject = static_cast<IUacIntControl*>(this);
    } else {
        return status;
    }
    AddRef();
    return STATUS_SUCCESS;
}
