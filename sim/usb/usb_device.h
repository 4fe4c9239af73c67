// The simulated USB device: its raw descriptors and string table, the standard requests answered from them
// (descriptors, configuration and interface selection with handles and pipe information), class, vendor and HID
// requests handed to a handler that a device profile installs, and failures injected per request.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host/kernel_host.h"
#include "platform/usb.h"
#include "usb/descriptor_builder.h"

namespace sim {

struct ControlSetup {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;

    bool In() const { return (bmRequestType & 0x80) != 0; }
    uint8_t Type() const { return (bmRequestType >> 5) & 3; }  // 0 standard, 1 class, 2 vendor
    uint8_t Recipient() const { return bmRequestType & 0x1F; } // 0 device, 1 interface, 2 endpoint, 3 other
};

// One request as the device saw it.
struct UsbRequest {
    USHORT function = 0;     // the URB function
    bool control = false;    // a control transfer: setup is meaningful
    ControlSetup setup;
};

// How an injected failure answers.
enum class UsbFault {
    Stall,         // USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL
    Fail,          // USBD_STATUS_REQUEST_FAILED, STATUS_UNSUCCESSFUL
    NoAnswer,      // stays pending until it is cancelled
    NotConnected,  // USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED
    // Not a failure: the device answers as usual (what it says is fixed now), but the completion reaches the
    // driver only when the bus delivers it (UsbPhysicalDevice::DeliverLate) or the driver cancels the request.
    Late,
};

// What the device makes of a URB: an answer now, or none (the request stays pending). A late answer is one the
// bus delivers only when told to.
struct UsbAnswer {
    bool pending = false;
    NTSTATUS status = STATUS_SUCCESS;
    bool late = false;
};

// What the device's isochronous side (the bus's schedule of its endpoints) hears of the device: a pipe reset
// (which also clears a halted endpoint), an alternate setting selected on an endpoint's interface (its pipes
// are made anew and the device clears the endpoint's halt, as SET_INTERFACE does), a clock source's new frequency, and the class requests to its
// AudioStreaming interfaces, which it answers. Called under the device's lock: the schedule's lock comes after it.
class StreamingModel {
public:
    // False when the reset fails: the endpoint stays as it was.
    virtual bool PipeReset(uint8_t endpointAddress) = 0;
    virtual void SettingSelected(uint8_t endpointAddress) = 0;
    virtual void ClockRate(uint8_t clockId, uint32_t hertz) = 0;
    virtual USBD_STATUS StreamingRequest(const ControlSetup& setup, std::vector<uint8_t>& data) = 0;

protected:
    ~StreamingModel() = default;
};

class UsbDevice {
public:
    // A class or vendor request (HID requests are class requests to a HID interface). For an IN request data
    // comes sized to wLength and the handler leaves in it what the device returns; for OUT it holds what the
    // host sent. The result is the USBD status (USBD_STATUS_STALL_PID to refuse).
    using ControlHandler = std::function<USBD_STATUS(const ControlSetup& setup, std::vector<uint8_t>& data)>;
    using RequestMatch = std::function<bool(const UsbRequest&)>;

    UsbDevice(std::vector<uint8_t> deviceDescriptor, std::vector<uint8_t> configurationDescriptor,
              std::map<uint8_t, std::u16string> strings = {}, bool highSpeed = true);
    ~UsbDevice();
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    const USB_DEVICE_DESCRIPTOR& DeviceDescriptor() const;
    const std::vector<uint8_t>& ConfigurationBytes() const { return m_configuration; }
    const std::vector<uint8_t>& DeviceBytes() const { return m_device; }
    // The string table as set (text strings; raw ones are not in it).
    std::map<uint8_t, std::u16string> Strings() const;
    bool HighSpeed() const { return m_highSpeed; }
    void SetHighSpeed(bool highSpeed) { m_highSpeed = highSpeed; }
    // A variation of the device before it is plugged (other ids, another endpoint interval): edit changes the
    // device and configuration descriptors in place; each keeps its length.
    using DescriptorEdit = std::function<void(std::vector<uint8_t>& device, std::vector<uint8_t>& configuration)>;
    void EditDescriptors(const DescriptorEdit& edit);
    // The languages string 0 lists (0x0409 unless set).
    void SetLanguages(std::vector<uint16_t> languages);
    void SetString(uint8_t index, const std::u16string& text);
    // A raw string descriptor, answered as it stands (for malformed ones).
    void SetRawString(uint8_t index, std::vector<uint8_t> bytes);

    void SetControlHandler(ControlHandler handler);
    // The handler installed (to wrap it); set it before the device is plugged.
    const ControlHandler& Handler() const { return m_handler; }

    // Every request that matches (all when match is empty) answers with the fault, count times (-1: always).
    // Rules are tried in the order they were added.
    void InjectFault(UsbFault fault, RequestMatch match = {}, int count = -1);
    void ClearFaults();

    // The isochronous side of the device (NULL: none); it is told the clock rates known so far at once.
    void SetStreamingModel(StreamingModel* model);
    StreamingModel* Streaming() const { return m_streaming; }
    // A clock source of the device runs at a new frequency (the AudioControl model calls it, under the lock).
    void ClockChanged(uint8_t clockId, uint32_t hertz);

    // Handles one URB; called by the bus.
    UsbAnswer Process(PURB urb, ULONG currentFrame);

    // Interrupt IN endpoints: the device posts a report when something changes on it (a jack, a knob, a button);
    // each IN transfer on the endpoint's pipe takes the oldest one, and a transfer finds none waits for the next.
    // The listener hears of each post (outside the device's lock).
    void PostInterrupt(uint8_t endpointAddress, std::vector<uint8_t> report);
    size_t PendingInterrupts(uint8_t endpointAddress) const;
    void SetInterruptListener(std::function<void()> listener);
    // Answers a waiting interrupt transfer from its endpoint's oldest report; false (nothing changed) when there
    // is none. status: the transfer's completion status.
    bool TakeInterrupt(PURB urb, NTSTATUS* status);

    // The selected configuration (0: unconfigured) and an interface's current alternate setting (-1: unknown).
    uint8_t ConfigurationValue() const;
    int AlternateSetting(uint8_t interfaceNumber) const;
    std::vector<UsbRequest> Requests() const;
    void ClearRequests();

    // The interface number of a configuration interface handle, or -1.
    int InterfaceOfHandle(USBD_INTERFACE_HANDLE handle) const;
    // The endpoint address of a pipe handle, or -1; with the interface and alternate setting the pipe belongs to
    // when asked. Selecting a setting of an interface (or unconfiguring) ends the handles of its earlier setting.
    int EndpointOfPipe(USBD_PIPE_HANDLE handle, uint8_t* interfaceNumber = nullptr, uint8_t* alternate = nullptr) const;

    // Matchers for InjectFault.
    static RequestMatch Function(USHORT urbFunction);
    static RequestMatch DescriptorType(uint8_t type);

private:
    struct Pipe {
        uint8_t interfaceNumber;
        uint8_t alternate;
        uint8_t address;
    };
    struct Rule {
        UsbFault fault;
        RequestMatch match;
        int count;
    };

    // The answer to a URB by its function, once no injected failure took it.
    UsbAnswer Serve(PURB urb, const UsbRequest& request, ULONG currentFrame);
    UsbAnswer GetDescriptor(PURB urb);
    UsbAnswer SelectConfiguration(PURB urb);
    UsbAnswer SelectInterface(PURB urb);
    UsbAnswer ClassOrVendor(PURB urb, const ControlSetup& setup, bool viaSetupPacket);
    // Fills one interface record from the descriptors; false when the setting does not exist or the record is
    // too short for its pipes.
    bool FillInterface(PUSBD_INTERFACE_INFORMATION info, ULONG room);
    const USB_INTERFACE_DESCRIPTOR* FindInterface(uint8_t number, uint8_t alternate) const;
    // A new handle for an endpoint of a setting just selected. No handle value is ever given twice (by any
    // device), so a stale handle stays invalid; nor does one point at memory, so a driver that reads through one
    // faults.
    USBD_PIPE_HANDLE NewPipe(uint8_t number, uint8_t alternate, uint8_t address);
    // Ends the handles of an interface's setting (every interface's when number is negative).
    void EndPipes(int number);
    static UsbAnswer Answer(PURB urb, USBD_STATUS usbd, NTSTATUS status);
    static bool DescribeControl(PURB urb, ControlSetup* setup);
    int EndpointOfPipeLocked(USBD_PIPE_HANDLE handle, uint8_t* interfaceNumber = nullptr,
                             uint8_t* alternate = nullptr) const;
    bool TakeInterruptLocked(PURB urb, UsbAnswer* answer);

    std::vector<uint8_t> m_device;
    std::vector<uint8_t> m_configuration;
    StreamingModel* m_streaming = nullptr;
    std::map<uint8_t, uint32_t> m_clockRates;
    std::map<uint8_t, std::u16string> m_strings;
    std::map<uint8_t, std::vector<uint8_t>> m_rawStrings;
    std::vector<uint16_t> m_languages{0x0409};
    bool m_highSpeed;

    mutable platform::MachineMutex m_lock;
    ControlHandler m_handler;
    std::vector<Rule> m_rules;
    std::map<uint8_t, std::deque<std::vector<uint8_t>>> m_interrupts;  // by endpoint address
    std::function<void()> m_interruptListener;
    std::vector<UsbRequest> m_requests;
    uint8_t m_configurationValue = 0;
    std::map<uint8_t, uint8_t> m_alternates;
    std::unordered_map<USBD_PIPE_HANDLE, Pipe> m_pipes;  // the live handles
    uint8_t m_configurationToken = 0;  // its address is the configuration handle
    uint8_t m_interfaceTokens[256] = {};  // the address of entry n is interface n's handle
};

}  // namespace sim
