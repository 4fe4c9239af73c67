// The clock source node of a USB Audio Class 2.0 device as the HAL binds it, over a test bus: a new rate goes to
// the device's clock source entity as a CUR request of its sampling frequency.
#pragma once

#include "function/node_interfaces.h"
#include "function/topo_node.h"
#include "platform/usb.h"

// Bus: Process(urb), a URB answered synchronously.
template <class Bus>
class BusClockNodeOf : public CTopoNode, public IClockNode {
public:
    BusClockNodeOf(Bus& bus, ULONG nodeId, UCHAR clockId)
        : CTopoNode(NULL, nodeId, NODE_KIND_CLOCK), m_Bus(bus), m_ClockId(clockId)
    {
    }
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetSampleRates(ULONG* count, ULONG*) override
    {
        *count = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetSampleRateCount(ULONG* count) override
    {
        *count = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS SetSampleRate(ULONG hertz) override
    {
        UCHAR data[4] = {static_cast<UCHAR>(hertz), static_cast<UCHAR>(hertz >> 8), static_cast<UCHAR>(hertz >> 16),
                         static_cast<UCHAR>(hertz >> 24)};
        URB urb = {};
        UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              USBD_TRANSFER_DIRECTION_OUT, 0, 0x01, 0x0100, static_cast<USHORT>(m_ClockId << 8), data,
                              NULL, sizeof(data), NULL);
        return m_Bus.Process(&urb);
    }
    NTSTATUS GetSampleRate(ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetClockValid(BYTE*) override { return STATUS_NOT_IMPLEMENTED; }

private:
    Bus& m_Bus;
    UCHAR m_ClockId;
};

template <class Bus>
NTSTATUS BusClockNodeOf<Bus>::NonDelegatingQueryInterface(REFIID riid, PVOID* object)
{
    if (IsEqualGUID(riid, IID_IClockNode)) {
        *object = static_cast<IClockNode*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CTopoNode::NonDelegatingQueryInterface(riid, object);
}
