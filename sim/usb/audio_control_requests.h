// What every simulated AudioControl interface shares: it takes the device's class and vendor requests, answers
// them through its subclass, logs each with its setup fields and its bytes, and can be made to stall or answer
// short on demand.
#pragma once

#include <cstdint>
#include <vector>

#include "usb/usb_device.h"

namespace sim {

class AudioControlRequests {
public:
    // One request as the device saw it, with the bytes sent or answered.
    struct Logged {
        ControlSetup setup;
        std::vector<uint8_t> data;
        bool stalled = false;
    };

    // Which requests a fault rule meets; -1 matches anything.
    struct Match {
        int request = -1;  // bRequest
        int value = -1;    // wValue
        int entity = -1;   // high byte of wIndex
        int type = -1;     // 1 class, 2 vendor
        bool In(const ControlSetup& setup) const;
    };

    explicit AudioControlRequests(uint8_t interfaceNumber) : m_interface(interfaceNumber) {}
    virtual ~AudioControlRequests() = default;
    uint8_t InterfaceNumber() const { return m_interface; }

    // Answers the device's class and vendor requests from now on.
    void Install(UsbDevice& device);
    USBD_STATUS HandleControl(const ControlSetup& setup, std::vector<uint8_t>& data);
    // From now on the device's own changes post status reports on that interrupt IN endpoint of the device.
    void ReportOn(UsbDevice& device, uint8_t endpointAddress);

    // Every later request that matches stalls, or answers only `bytes` bytes, count times (-1: always).
    void Stall(Match match, int count = -1);
    void AnswerShort(Match match, size_t bytes, int count = -1);
    void ClearFaults() { m_faults.clear(); }

    const std::vector<Logged>& Log() const { return m_log; }
    void ClearLog() { m_log.clear(); }
    // The logged requests that match.
    std::vector<Logged> Requests(Match match) const;

protected:
    // The answer of the interface: data holds what the host sent, or has the room the host gave and is cut to
    // what the device answers. false: the device stalls.
    virtual bool Answer(const ControlSetup& setup, std::vector<uint8_t>& data) = 0;
    // Whether a request is addressed to this interface (the recipient and the low byte of wIndex).
    bool ForThisInterface(const ControlSetup& setup) const
    {
        return setup.Recipient() == 1 && (setup.wIndex & 0xFF) == m_interface;
    }

    // Posts a report on the interrupt endpoint, when there is one.
    void Report(std::vector<uint8_t> bytes);
    bool Reporting() const { return m_reportDevice != nullptr; }

    uint8_t m_interface;

private:
    UsbDevice* m_reportDevice = nullptr;
    uint8_t m_reportEndpoint = 0;

    struct Fault {
        Match match;
        bool stall;
        size_t bytes;
        int count;
    };

    std::vector<Fault> m_faults;
    std::vector<Logged> m_log;
};

// What the device has to say, cut to the room the host gave.
void ReplyWithin(std::vector<uint8_t>& data, const std::vector<uint8_t>& answer);
void PutLe(std::vector<uint8_t>& out, uint32_t value, int bytes);

}  // namespace sim
