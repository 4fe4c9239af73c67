// A stand-in for the feature-unit entity: it answers the on/off and level control interfaces the way the USB
// Audio Class 1.0 feature unit does (channel numbers from its descriptor's bitmaps, values converted between 16.16
// dB and the wire's 1/256 dB words or 1/4 dB bytes) and sends every request as a class-interface URB through the
// IUsbDevice its HAL answers.
#pragma once

#include "core/iusb_device.h"
#include "function/uac_controls.h"
#include "function/uac_entity.h"

class CTestFeatureUnit : public IUacBoolControl, public IUacIntControl, public CUacEntity {
public:
    DECLARE_STD_UNKNOWN();
    explicit CTestFeatureUnit(ULONG id) : CUacEntity(nullptr, id) {}

    enum : UCHAR { SET_CUR = 0x01, GET_CUR = 0x81, GET_MIN = 0x82, GET_MAX = 0x83, GET_RES = 0x84 };

    NTSTATUS InitDescriptor(const UCHAR* descriptor, IAudioHal* hal) override
    {
        NTSTATUS status = CUacEntity::InitDescriptor(descriptor, hal);
        if (NT_SUCCESS(status)) {
            m_Id = descriptor[3];
            m_Kind = descriptor[2];
            ULONG source = descriptor[4];
            status = SetSources(1, &source);
        }
        return status;
    }

    // IUacBoolControl
    NTSTATUS GetValue(ULONG cs, ULONG channel, BYTE* value) override { return ReadCurrent(cs, channel, value); }
    NTSTATUS SetValue(ULONG cs, ULONG channel, BYTE value) override { return Write(cs, channel, value); }
    NTSTATUS GetChannelCount(ULONG cs, ULONG* count) override
    {
        if (count == nullptr || m_pDescriptor == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        ULONG logical = 0;
        for (ULONG e = 1; e < Entries(); ++e) {
            logical += Has(cs, e) ? 1 : 0;
        }
        *count = logical != 0 ? logical : (Has(cs, 0) ? 1 : 0);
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
            cn = Has(cs, e) ? e : 0;
        }
        LONG raw[3] = {};
        const UCHAR requests[3] = {GET_MAX, GET_MIN, GET_RES};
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

    // Bytes of a control's parameter: 2 for volume (and delay), 1 for the rest.
    static ULONG Width(ULONG cs) { return cs == 2 || cs == 8 ? 2 : 1; }
    static LONG ToLevel(ULONG cs, LONG raw) { return Width(cs) == 1 ? raw * 16384 : raw * 256; }
    static LONG ToWire(ULONG cs, LONG level)
    {
        if (Width(cs) == 1) {
            return static_cast<int8_t>(level >> 14);
        }
        return level == LEVEL_SILENCE ? -32768 : static_cast<int16_t>(level >> 8);
    }

private:
    ULONG Entries() const { return m_pDescriptor[5] != 0 ? (m_pDescriptor[0] - 6u) / m_pDescriptor[5] : 0; }

    BOOLEAN Has(ULONG cs, ULONG entry) const
    {
        if (entry >= Entries() || cs == 0 || cs > 16) {
            return FALSE;
        }
        const UCHAR* bits = m_pDescriptor + 6 + entry * m_pDescriptor[5];
        const ULONG map = bits[0] | (m_pDescriptor[5] > 1 ? bits[1] << 8 : 0);
        return (map >> (cs - 1)) & 1;
    }

    // The channel number that a node's channel index goes out with.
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
        if (!Has(cs, entry)) {
            if (count != 1 || !Has(cs, entry + 1)) {
                return STATUS_INVALID_PARAMETER;
            }
            ++entry;
        }
        *cn = entry;
        return STATUS_SUCCESS;
    }

    // The current value of a switch (the byte as it stands) or of a level (converted).
    template <class T>
    NTSTATUS ReadCurrent(ULONG cs, ULONG channel, T* value)
    {
        if (value == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        ULONG cn = 0;
        LONG raw = 0;
        NTSTATUS status = ChannelNumber(cs, channel, &cn);
        if (NT_SUCCESS(status)) {
            status = Transfer(GET_CUR, cs, cn, &raw);
        }
        if (NT_SUCCESS(status)) {
            *value = sizeof(T) == 1 ? static_cast<T>(raw) : static_cast<T>(ToLevel(cs, raw));
        }
        return status;
    }

    NTSTATUS Write(ULONG cs, ULONG channel, LONG raw)
    {
        ULONG cn = 0;
        NTSTATUS status = ChannelNumber(cs, channel, &cn);
        return NT_SUCCESS(status) ? Transfer(SET_CUR, cs, cn, &raw) : status;
    }

    // One class request to the AudioControl interface through the HAL's IUsbDevice.
    NTSTATUS Transfer(UCHAR request, ULONG cs, ULONG cn, LONG* raw)
    {
        IUsbDevice* usb = nullptr;
        NTSTATUS status = m_pHal->QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&usb));
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const ULONG width = Width(cs);
        UCHAR block[2] = {};
        if (request == SET_CUR) {
            block[0] = static_cast<UCHAR>(*raw);
            block[1] = static_cast<UCHAR>(*raw >> 8);
        }
        URB urb = {};
        auto& r = urb.UrbControlVendorClassRequest;
        r.Hdr.Length = sizeof r;
        r.Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
        r.TransferFlags = request == SET_CUR ? 0 : USBD_TRANSFER_DIRECTION_IN;
        r.TransferBufferLength = width;
        r.TransferBuffer = block;
        r.Request = request;
        r.Value = static_cast<USHORT>(cs << 8 | cn);
        r.Index = static_cast<USHORT>(m_pDescriptor[3] << 8 | usb->GetControlInterfaceNumber());
        status = usb->SubmitUrb(&urb);
        usb->Release();
        if (NT_SUCCESS(status) && request != SET_CUR) {
            *raw = width == 1 ? static_cast<int8_t>(block[0]) : static_cast<int16_t>(block[0] | block[1] << 8);
        }
        return status;
    }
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
