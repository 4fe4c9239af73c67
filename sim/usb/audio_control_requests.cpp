// The request log and the faults of a simulated AudioControl interface.
#include "usb/audio_control_requests.h"

#include <algorithm>
#include <iterator>

namespace sim {

void ReplyWithin(std::vector<uint8_t>& data, const std::vector<uint8_t>& answer)
{
    // data is replaced by at most its former size of answer. With room 4 and a 6-byte answer, 4
    // bytes remain; with room 8, data shrinks to 6.
    data.assign(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(std::min(answer.size(), data.size())));
}

void PutLe(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        // The least significant byte comes first. Value 0x1234 with 3 bytes appends 34 12 00.
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

bool AudioControlRequests::Match::In(const ControlSetup& setup) const
{
    // Each negative field is a wildcard. entity is compared with the high byte of wIndex only.
    return (request < 0 || request == setup.bRequest) && (value < 0 || value == setup.wValue) &&
           (entity < 0 || entity == (setup.wIndex >> 8)) && (type < 0 || type == setup.Type());
}

void AudioControlRequests::Install(UsbDevice& device)
{
    device.SetControlHandler([this](const ControlSetup& setup, std::vector<uint8_t>& data) {
        return HandleControl(setup, data);
    });
}

void AudioControlRequests::ReportOn(UsbDevice& device, uint8_t endpointAddress)
{
    m_reportDevice = &device;
    m_reportEndpoint = endpointAddress;
}

void AudioControlRequests::Report(std::vector<uint8_t> bytes)
{
    if (m_reportDevice != nullptr) {
        m_reportDevice->PostInterrupt(m_reportEndpoint, std::move(bytes));
    }
}

void AudioControlRequests::Stall(Match match, int count) { m_faults.push_back({match, true, 0, count}); }

void AudioControlRequests::AnswerShort(Match match, size_t bytes, int count)
{
    m_faults.push_back({match, false, bytes, count});
}

std::vector<AudioControlRequests::Logged> AudioControlRequests::Requests(Match match) const
{
    std::vector<Logged> out;
    std::copy_if(m_log.begin(), m_log.end(), std::back_inserter(out),
                 [&](const Logged& l) { return match.In(l.setup); });
    return out;
}

USBD_STATUS AudioControlRequests::HandleControl(const ControlSetup& setup, std::vector<uint8_t>& data)
{
    // For OUT requests the host's bytes are copied now, before Answer can alter data. For IN
    // requests the log starts empty and receives the answer later.
    Logged logged{setup, setup.In() ? std::vector<uint8_t>{} : data, false};
    const Fault* fault = nullptr;
    // The first rule with a nonzero count that matches wins. Negative counts are never
    // decremented, so -1 lasts for ever, and a rule at 0 stays in the list but is skipped.
    for (auto& f : m_faults) {
        if (f.count != 0 && f.match.In(setup)) {
            if (f.count > 0) {
                --f.count;
            }
            fault = &f;
            break;
        }
    }
    // A stall fault skips Answer entirely. Answer itself can still stall by returning false.
    bool answered = fault == nullptr || !fault->stall;
    if (answered) {
        answered = Answer(setup, data);
    }
    // A short-answer rule only trims IN data that is longer than its limit. A 2-byte answer with
    // bytes 1 is cut to 1.
    if (answered && fault != nullptr && setup.In() && data.size() > fault->bytes) {
        data.resize(fault->bytes);
    }
    logged.stalled = !answered;
    if (answered && setup.In()) {
        logged.data = data;
    }
    m_log.push_back(std::move(logged));
    return answered ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
}

}  // namespace sim
