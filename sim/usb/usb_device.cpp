// The simulated USB device's answers.
#include "usb/usb_device.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

namespace sim {

namespace {

// Values of the type field, bits 5 and 6 of bmRequestType, used by DescribeControl to rebuild the
// setup packet of class and vendor URBs.
constexpr uint8_t kTypeClass = 1;
constexpr uint8_t kTypeVendor = 2;

}  // namespace

UsbDevice::UsbDevice(std::vector<uint8_t> deviceDescriptor, std::vector<uint8_t> configurationDescriptor,
                     std::map<uint8_t, std::u16string> strings, bool highSpeed)
    : m_device(std::move(deviceDescriptor)),
      m_configuration(std::move(configurationDescriptor)),
      m_strings(std::move(strings)),
      m_highSpeed(highSpeed)
{
    // The device descriptor is padded with zeros or cut to exactly the structure's size.
    // DeviceDescriptor depends on this, because it reinterprets these bytes directly.
    m_device.resize(sizeof(USB_DEVICE_DESCRIPTOR), 0);
}

UsbDevice::~UsbDevice() = default;

void UsbDevice::EditDescriptors(const DescriptorEdit& edit)
{
    platform::MachineLockGuard g(m_lock);
    // Both descriptors keep their sizes whatever the edit does. Bytes the edit appends are
    // dropped, and bytes it removes come back as zeros.
    const size_t deviceLength = m_device.size();
    const size_t configurationLength = m_configuration.size();
    edit(m_device, m_configuration);
    m_device.resize(deviceLength, 0);
    m_configuration.resize(configurationLength, 0);
}

const USB_DEVICE_DESCRIPTOR& UsbDevice::DeviceDescriptor() const
{
    // Relies on the buffer holding exactly sizeof(USB_DEVICE_DESCRIPTOR) bytes, which the
    // constructor and EditDescriptors keep true.
    return *reinterpret_cast<const USB_DEVICE_DESCRIPTOR*>(m_device.data());
}

void UsbDevice::SetLanguages(std::vector<uint16_t> languages)
{
    platform::MachineLockGuard g(m_lock);
    m_languages = std::move(languages);
}

std::map<uint8_t, std::u16string> UsbDevice::Strings() const
{
    platform::MachineLockGuard g(m_lock);
    return m_strings;
}

void UsbDevice::SetString(uint8_t index, const std::u16string& text)
{
    platform::MachineLockGuard g(m_lock);
    m_strings[index] = text;
    // Raw bytes take precedence over text in GetDescriptor, so they are dropped here; otherwise
    // the new text would never be answered.
    m_rawStrings.erase(index);
}

void UsbDevice::SetRawString(uint8_t index, std::vector<uint8_t> bytes)
{
    platform::MachineLockGuard g(m_lock);
    // The bytes are answered exactly as given, bLength included. GetDescriptor checks none of
    // them, and they stay until SetString replaces them.
    m_rawStrings[index] = std::move(bytes);
}

void UsbDevice::SetControlHandler(ControlHandler handler)
{
    platform::MachineLockGuard g(m_lock);
    m_handler = std::move(handler);
}

void UsbDevice::InjectFault(UsbFault fault, RequestMatch match, int count)
{
    platform::MachineLockGuard g(m_lock);
    // Process tries rules in the order they were injected. A rule with count > 0 is removed once
    // it has fired that many times; a count of 0 or less keeps it forever. A rule without a
    // matcher accepts every request.
    m_rules.push_back({fault, std::move(match), count});
}

void UsbDevice::ClearFaults()
{
    platform::MachineLockGuard g(m_lock);
    m_rules.clear();
}

uint8_t UsbDevice::ConfigurationValue() const
{
    platform::MachineLockGuard g(m_lock);
    return m_configurationValue;
}

int UsbDevice::AlternateSetting(uint8_t interfaceNumber) const
{
    platform::MachineLockGuard g(m_lock);
    auto it = m_alternates.find(interfaceNumber);
    // -1 when no setting has been selected on the interface since the device was last configured.
    return it == m_alternates.end() ? -1 : it->second;
}

std::vector<UsbRequest> UsbDevice::Requests() const
{
    platform::MachineLockGuard g(m_lock);
    return m_requests;
}

void UsbDevice::ClearRequests()
{
    platform::MachineLockGuard g(m_lock);
    m_requests.clear();
}

int UsbDevice::InterfaceOfHandle(USBD_INTERFACE_HANDLE handle) const
{
    // Interface handles are addresses inside the 256-entry token array, one per interface number,
    // so the offset gives the number back. Any other pointer yields -1. No lock is taken because
    // only the array's address is read.
    auto* p = static_cast<const uint8_t*>(handle);
    if (p < m_interfaceTokens || p >= m_interfaceTokens + 256) {
        return -1;
    }
    return static_cast<int>(p - m_interfaceTokens);
}

int UsbDevice::EndpointOfPipe(USBD_PIPE_HANDLE handle, uint8_t* interfaceNumber, uint8_t* alternate) const
{
    platform::MachineLockGuard g(m_lock);
    return EndpointOfPipeLocked(handle, interfaceNumber, alternate);
}

int UsbDevice::EndpointOfPipeLocked(USBD_PIPE_HANDLE handle, uint8_t* interfaceNumber, uint8_t* alternate) const
{
    // Yields the endpoint address, with bit 7 set for IN, or -1 for a handle never issued or one
    // whose pipe has ended. The out-parameters are written only on success.
    const auto p = m_pipes.find(handle);
    if (p == m_pipes.end()) {
        return -1;
    }
    if (interfaceNumber != nullptr) {
        *interfaceNumber = p->second.interfaceNumber;
    }
    if (alternate != nullptr) {
        *alternate = p->second.alternate;
    }
    return p->second.address;
}

void UsbDevice::PostInterrupt(uint8_t endpointAddress, std::vector<uint8_t> report)
{
    std::function<void()> listener;
    {
        platform::MachineLockGuard g(m_lock);
        // Reports queue per endpoint address and are taken oldest first.
        m_interrupts[endpointAddress].push_back(std::move(report));
        // The listener is copied under the lock and called after the lock is released, so it runs
        // without m_lock held.
        listener = m_interruptListener;
    }
    if (listener) {
        listener();
    }
}

size_t UsbDevice::PendingInterrupts(uint8_t endpointAddress) const
{
    platform::MachineLockGuard g(m_lock);
    auto it = m_interrupts.find(endpointAddress);
    return it == m_interrupts.end() ? 0 : it->second.size();
}

void UsbDevice::SetInterruptListener(std::function<void()> listener)
{
    platform::MachineLockGuard g(m_lock);
    m_interruptListener = std::move(listener);
}

bool UsbDevice::TakeInterrupt(PURB urb, NTSTATUS* status)
{
    platform::MachineLockGuard g(m_lock);
    UsbAnswer answer;
    // False when nothing is queued for the URB's endpoint, so the caller keeps holding the URB.
    // True otherwise, including when the pipe is unusable and the URB completes with an error.
    if (!TakeInterruptLocked(urb, &answer)) {
        return false;
    }
    *status = answer.status;
    return true;
}

bool UsbDevice::TakeInterruptLocked(PURB urb, UsbAnswer* answer)
{
    auto& t = urb->UrbBulkOrInterruptTransfer;
    const int endpoint = EndpointOfPipeLocked(t.PipeHandle);
    // Only an IN endpoint read through a live pipe in the IN direction can take reports. Anything
    // else completes at once with an invalid-handle error instead of waiting.
    if (endpoint < 0 || (endpoint & 0x80) == 0 || (t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) == 0) {
        *answer = Answer(urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
        return true;
    }
    auto it = m_interrupts.find(static_cast<uint8_t>(endpoint));
    if (it == m_interrupts.end() || it->second.empty()) {
        return false;
    }
    // The report leaves the queue before the size check. A report too large for the buffer is
    // therefore lost along with the overrun, not kept for the next read.
    std::vector<uint8_t> report = std::move(it->second.front());
    it->second.pop_front();
    if (report.size() > t.TransferBufferLength || t.TransferBuffer == nullptr) {
        // The device sent more than the host asked for: the transfer ends in an overrun.
        t.TransferBufferLength = 0;
        *answer = Answer(urb, USBD_STATUS_BUFFER_OVERRUN, STATUS_UNSUCCESSFUL);
        return true;
    }
    std::memcpy(t.TransferBuffer, report.data(), report.size());
    t.TransferBufferLength = static_cast<ULONG>(report.size());
    *answer = Answer(urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    return true;
}

UsbDevice::RequestMatch UsbDevice::Function(USHORT urbFunction)
{
    return [urbFunction](const UsbRequest& r) { return r.function == urbFunction; };
}

UsbDevice::RequestMatch UsbDevice::DescriptorType(uint8_t type)
{
    return [type](const UsbRequest& r) {
        // Compares the descriptor type in the high byte of wValue, as DescribeControl packs it.
        // Type 3 therefore matches every string request, whatever its index or language.
        return r.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE && Hi(r.setup.wValue) == type;
    };
}

UsbAnswer UsbDevice::Answer(PURB urb, USBD_STATUS usbd, NTSTATUS status)
{
    // Sets the URB's USBD status and returns a completed, non-pending answer carrying the NT
    // status. Pending answers set their status directly instead.
    urb->UrbHeader.Status = usbd;
    return {false, status};
}

// The setup packet of a control-type URB; false for other functions.
bool UsbDevice::DescribeControl(PURB urb, ControlSetup* setup)
{
    USHORT f = urb->UrbHeader.Function;
    if (f == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
        const auto& d = urb->UrbControlDescriptorRequest;
        *setup = {0x80, USB_REQUEST_GET_DESCRIPTOR, static_cast<uint16_t>((d.DescriptorType << 8) | d.Index),
                  d.LanguageId, static_cast<uint16_t>(std::min<ULONG>(d.TransferBufferLength, 0xFFFF))};
        return true;
    }
    if (f == URB_FUNCTION_CONTROL_TRANSFER) {
        const UCHAR* s = urb->UrbControlTransfer.SetupPacket;
        *setup = {s[0], s[1], static_cast<uint16_t>(s[2] | (s[3] << 8)), static_cast<uint16_t>(s[4] | (s[5] << 8)),
                  static_cast<uint16_t>(s[6] | (s[7] << 8))};
        return true;
    }
    uint8_t type = 0;
    uint8_t recipient = 0;
    switch (f) {
    case URB_FUNCTION_CLASS_DEVICE: type = kTypeClass; recipient = 0; break;
    case URB_FUNCTION_CLASS_INTERFACE: type = kTypeClass; recipient = 1; break;
    case URB_FUNCTION_CLASS_ENDPOINT: type = kTypeClass; recipient = 2; break;
    case URB_FUNCTION_CLASS_OTHER: type = kTypeClass; recipient = 3; break;
    case URB_FUNCTION_VENDOR_DEVICE: type = kTypeVendor; recipient = 0; break;
    case URB_FUNCTION_VENDOR_INTERFACE: type = kTypeVendor; recipient = 1; break;
    case URB_FUNCTION_VENDOR_ENDPOINT: type = kTypeVendor; recipient = 2; break;
    case URB_FUNCTION_VENDOR_OTHER: type = kTypeVendor; recipient = 3; break;
    default: return false;
    }
    const auto& r = urb->UrbControlVendorClassRequest;
    bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    *setup = {static_cast<uint8_t>((in ? 0x80 : 0) | (type << 5) | recipient | r.RequestTypeReservedBits),
              r.Request, r.Value, r.Index, static_cast<uint16_t>(std::min<ULONG>(r.TransferBufferLength, 0xFFFF))};
    return true;
}

UsbAnswer UsbDevice::Process(PURB urb, ULONG currentFrame)
{
    platform::MachineLockGuard g(m_lock);
    UsbRequest request;
    request.function = urb->UrbHeader.Function;
    request.control = DescribeControl(urb, &request.setup);
    // Every URB is logged before fault rules run, so faulted requests appear in Requests too.
    m_requests.push_back(request);

    bool late = false;
    for (auto it = m_rules.begin(); it != m_rules.end(); ++it) {
        // The first rule that accepts the request decides, and no later rule is tried for it.
        if (it->match && !it->match(request)) {
            continue;
        }
        // The fault is copied before erasing, because erasing invalidates the iterator.
        UsbFault fault = it->fault;
        if (it->count > 0 && --it->count == 0) {
            m_rules.erase(it);
        }
        switch (fault) {
        case UsbFault::Stall: return Answer(urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
        case UsbFault::Fail: return Answer(urb, USBD_STATUS_REQUEST_FAILED, STATUS_UNSUCCESSFUL);
        // The URB is left pending with nothing that will complete it.
        case UsbFault::NoAnswer: urb->UrbHeader.Status = USBD_STATUS_PENDING; return {true, STATUS_PENDING};
        case UsbFault::NotConnected: return Answer(urb, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
        // A late request is still served normally; only its answer is flagged.
        case UsbFault::Late: late = true; break;
        }
        break;
    }
    UsbAnswer answer = Serve(urb, request, currentFrame);
    // A held (pending) answer is never marked late.
    answer.late = late && !answer.pending;
    return answer;
}

UsbAnswer UsbDevice::Serve(PURB urb, const UsbRequest& request, ULONG currentFrame)
{
    switch (request.function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        return GetDescriptor(urb);
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return SelectConfiguration(urb);
    case URB_FUNCTION_SELECT_INTERFACE:
        return SelectInterface(urb);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        // The frame number comes from the caller; the device keeps no clock of its own.
        urb->UrbGetCurrentFrameNumber.FrameNumber = currentFrame;
        return Answer(urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    case URB_FUNCTION_ABORT_PIPE:
        return Answer(urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL: {
        // Only a live pipe can be reset; its endpoint starts afresh and a halt is cleared.
        const int endpoint = EndpointOfPipeLocked(urb->UrbPipeRequest.PipeHandle);
        if (endpoint < 0) {
            return Answer(urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
        }
        // The streaming model may refuse to reset an endpoint, and then the device reports that it
        // is not responding.
        if (m_streaming != nullptr && !m_streaming->PipeReset(static_cast<uint8_t>(endpoint))) {
            return Answer(urb, USBD_STATUS_DEV_NOT_RESPONDING, STATUS_UNSUCCESSFUL);
        }
        return Answer(urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
        UsbAnswer answer;
        // An interrupt read completes at once if a report is queued or the pipe is unusable.
        // Otherwise it is held until PostInterrupt and TakeInterrupt complete it.
        if (TakeInterruptLocked(urb, &answer)) {
            return answer;
        }
        // An interrupt endpoint with nothing to report holds the request.
        urb->UrbHeader.Status = USBD_STATUS_PENDING;
        return {true, STATUS_PENDING};
    }
    default:
        // The remaining control-type URBs are class, vendor and raw control transfers. The flag
        // tells ClassOrVendor which URB layout holds the buffer and its length.
        if (request.control) {
            return ClassOrVendor(urb, request.setup, request.function == URB_FUNCTION_CONTROL_TRANSFER);
        }
        return Answer(urb, USBD_STATUS_INVALID_URB_FUNCTION, STATUS_NOT_SUPPORTED);
    }
}

UsbAnswer UsbDevice::GetDescriptor(PURB urb)
{
    auto& d = urb->UrbControlDescriptorRequest;
    std::vector<uint8_t> bytes;
    switch (d.DescriptorType) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
        bytes = m_device;
        break;
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
        // Only configuration index 0 exists.
        if (d.Index != 0) {
            return Answer(urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
        }
        bytes = m_configuration;
        break;
    case USB_STRING_DESCRIPTOR_TYPE:
        // String 0 lists the languages, 2 bytes each after a 2-byte header. For example, one
        // language gives bLength 4.
        if (d.Index == 0) {
            bytes.push_back(static_cast<uint8_t>(2 + 2 * m_languages.size()));
            bytes.push_back(USB_STRING_DESCRIPTOR_TYPE);
            for (uint16_t l : m_languages) {
                bytes.push_back(Lo(l));
                bytes.push_back(Hi(l));
            }
        } else if (std::find(m_languages.begin(), m_languages.end(), d.LanguageId) == m_languages.end()) {
            return Answer(urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
        } else if (auto raw = m_rawStrings.find(d.Index); raw != m_rawStrings.end()) {
            bytes = raw->second;
        } else if (auto s = m_strings.find(d.Index); s != m_strings.end()) {
            // Text is capped at 126 characters so that bLength, 2 + 2 × 126 = 254, fits in a byte.
            size_t chars = std::min<size_t>(s->second.size(), 126);
            bytes.push_back(static_cast<uint8_t>(2 + 2 * chars));
            bytes.push_back(USB_STRING_DESCRIPTOR_TYPE);
            for (size_t i = 0; i < chars; ++i) {
                bytes.push_back(Lo(s->second[i]));
                bytes.push_back(Hi(s->second[i]));
            }
        } else {
            return Answer(urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
        }
        break;
    default:
        return Answer(urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
    }
    // The answer is cut to the caller's buffer, and the length field then reports the bytes
    // copied. A zero-length buffer succeeds with 0 bytes.
    ULONG n = std::min<ULONG>(d.TransferBufferLength, static_cast<ULONG>(bytes.size()));
    if (n != 0 && d.TransferBuffer == nullptr) {
        return Answer(urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    if (n != 0) {
        std::memcpy(d.TransferBuffer, bytes.data(), n);
    }
    d.TransferBufferLength = n;
    return Answer(urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

const USB_INTERFACE_DESCRIPTOR* UsbDevice::FindInterface(uint8_t number, uint8_t alternate) const
{
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(const_cast<uint8_t*>(m_configuration.data()));
    // The descriptor is parsed only when the fixed header is complete and wTotalLength lies within
    // the bytes held. Otherwise there is no interface.
    if (m_configuration.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        config->wTotalLength > m_configuration.size()) {
        return nullptr;
    }
    // The -1 arguments leave class, subclass and protocol unmatched, so only the number and
    // alternate setting select the interface.
    return USBD_ParseConfigurationDescriptorEx(config, config, number, alternate, -1, -1, -1);
}

USBD_PIPE_HANDLE UsbDevice::NewPipe(uint8_t number, uint8_t alternate, uint8_t address)
{
    // Values outside the canonical address space, counted up from one machine-wide.
    static std::atomic<uint64_t> next{0};
    // The counter is shifted left 4, so handles are distinct across all devices and 16-aligned.
    // For example, the first handle issued is 0x5000000000000010. Handles are used here only as
    // keys into m_pipes.
    const uint64_t value = 0x5000000000000000ull | (++next << 4);
    const auto handle = reinterpret_cast<USBD_PIPE_HANDLE>(static_cast<uintptr_t>(value));
    m_pipes.emplace(handle, Pipe{number, alternate, address});
    return handle;
}

void UsbDevice::EndPipes(int number)
{
    // A negative number ends every pipe of every interface.
    std::erase_if(m_pipes, [number](const auto& p) { return number < 0 || p.second.interfaceNumber == number; });
}

bool UsbDevice::FillInterface(PUSBD_INTERFACE_INFORMATION info, ULONG room)
{
    // The caller's Length must fit in the room left in the URB and hold at least the fixed part of
    // the record.
    if (room < GET_USBD_INTERFACE_SIZE(0) || info->Length > room) {
        return false;
    }
    const USB_INTERFACE_DESCRIPTOR* d = FindInterface(info->InterfaceNumber, info->AlternateSetting);
    // The record must also have room for a pipe entry per endpoint the interface declares.
    if (d == nullptr || info->Length < GET_USBD_INTERFACE_SIZE(d->bNumEndpoints)) {
        return false;
    }
    info->Class = d->bInterfaceClass;
    info->SubClass = d->bInterfaceSubClass;
    info->Protocol = d->bInterfaceProtocol;
    // InterfaceOfHandle turns this token address back into the interface number.
    info->InterfaceHandle = &m_interfaceTokens[d->bInterfaceNumber];
    info->NumberOfPipes = d->bNumEndpoints;
    // Every endpoint the interface had or has now starts afresh: no halt survives a selection.
    std::set<uint8_t> endpoints;
    // The old endpoint addresses are collected before their pipes end, so the streaming model also
    // hears of endpoints that the new setting drops.
    for (const auto& [handle, pipe] : m_pipes) {
        if (pipe.interfaceNumber == d->bInterfaceNumber) {
            endpoints.insert(pipe.address);
        }
    }
    EndPipes(d->bInterfaceNumber);
    const uint8_t* end = m_configuration.data() + m_configuration.size();
    const uint8_t* p = reinterpret_cast<const uint8_t*>(d) + d->bLength;
    ULONG pipe = 0;
    // The endpoints follow their interface descriptor, with class-specific descriptors in between.
    while (pipe < d->bNumEndpoints && p + 2 <= end && p[0] >= 2 && p + p[0] <= end && p[1] != USB_INTERFACE_DESCRIPTOR_TYPE) {
        // Endpoint descriptors shorter than the structure are skipped and not counted.
        if (p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && p[0] >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            auto* e = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(p);
            USBD_PIPE_INFORMATION& out = info->Pipes[pipe++];
            out.MaximumPacketSize = e->wMaxPacketSize;
            out.EndpointAddress = e->bEndpointAddress;
            out.Interval = e->bInterval;
            out.PipeType = static_cast<USBD_PIPE_TYPE>(e->bmAttributes & USB_ENDPOINT_TYPE_MASK);
            out.PipeHandle = NewPipe(d->bInterfaceNumber, d->bAlternateSetting, e->bEndpointAddress);
            endpoints.insert(e->bEndpointAddress);
        }
        p += p[0];
    }
    // On failure, the interface's earlier pipes have already ended, and the recorded alternate
    // setting stays as it was.
    if (pipe != d->bNumEndpoints) {
        return false;  // fewer endpoint descriptors than the interface claims
    }
    // The alternate setting is recorded only once every endpoint has a pipe.
    m_alternates[d->bInterfaceNumber] = d->bAlternateSetting;
    if (m_streaming != nullptr) {
        for (uint8_t address : endpoints) {
            m_streaming->SettingSelected(address);
        }
    }
    return true;
}

UsbAnswer UsbDevice::SelectConfiguration(PURB urb)
{
    auto& s = urb->UrbSelectConfiguration;
    // A null descriptor unconfigures the device: the value becomes 0, every pipe ends and every
    // alternate setting is forgotten.
    if (s.ConfigurationDescriptor == nullptr) {
        m_configurationValue = 0;
        m_alternates.clear();
        EndPipes(-1);
        s.ConfigurationHandle = nullptr;
        return Answer(urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }
    if (m_configuration.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return Answer(urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    auto* ours = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(m_configuration.data());
    // The records follow one another up to the URB's length; one per interface of the configuration.
    auto* base = reinterpret_cast<PUCHAR>(urb);
    // Interface records follow the fixed part of the URB, each advanced past by its own Length.
    // The count comes from the caller's descriptor, not the device's.
    ULONG offset = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    for (ULONG i = 0; i < s.ConfigurationDescriptor->bNumInterfaces; ++i) {
        if (offset >= urb->UrbHeader.Length) {
            return Answer(urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        }
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(base + offset);
        // Each record may use only the URB bytes left after the records before it.
        if (!FillInterface(info, urb->UrbHeader.Length - offset)) {
            return Answer(urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        }
        offset += info->Length;
    }
    // The configuration value is set only after every record is filled. A failure partway leaves
    // the records filled so far with their new pipes and leaves the value unchanged.
    m_configurationValue = ours->bConfigurationValue;
    s.ConfigurationHandle = &m_configurationToken;
    return Answer(urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

UsbAnswer UsbDevice::SelectInterface(PURB urb)
{
    auto& s = urb->UrbSelectInterface;
    ULONG offset = offsetof(_URB_SELECT_INTERFACE, Interface);
    // Selecting a setting needs a configured device and the exact handle that SelectConfiguration
    // returned.
    if (m_configurationValue == 0 || s.ConfigurationHandle != &m_configurationToken ||
        urb->UrbHeader.Length <= offset ||
        !FillInterface(&s.Interface, urb->UrbHeader.Length - offset)) {
        return Answer(urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    return Answer(urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

void UsbDevice::SetStreamingModel(StreamingModel* model)
{
    platform::MachineLockGuard g(m_lock);
    m_streaming = model;
    // Clock rates learned before the model was set are replayed to it, so it starts from the
    // current frequencies.
    for (const auto& [clock, hertz] : m_clockRates) {
        if (model != nullptr) {
            model->ClockRate(clock, hertz);
        }
    }
}

void UsbDevice::ClockChanged(uint8_t clockId, uint32_t hertz)
{
    // The rate is remembered even without a model, so that a later SetStreamingModel can replay
    // it.
    m_clockRates[clockId] = hertz;
    if (m_streaming != nullptr) {
        m_streaming->ClockRate(clockId, hertz);
    }
}

UsbAnswer UsbDevice::ClassOrVendor(PURB urb, const ControlSetup& setup, bool viaSetupPacket)
{
    ULONG* length = viaSetupPacket ? &urb->UrbControlTransfer.TransferBufferLength
                                   : &urb->UrbControlVendorClassRequest.TransferBufferLength;
    PVOID buffer = viaSetupPacket ? urb->UrbControlTransfer.TransferBuffer
                                  : urb->UrbControlVendorClassRequest.TransferBuffer;
    // The data stage is the smaller of the buffer length and wLength. For example, a 64-byte
    // buffer with wLength 4 moves at most 4 bytes.
    ULONG room = std::min<ULONG>(*length, setup.wLength);
    if (room != 0 && buffer == nullptr) {
        return Answer(urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    // Standard requests (type 0) are not served here and stall, as does every request when no
    // handler is set.
    if (!m_handler || setup.Type() == 0) {
        return Answer(urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
    }
    std::vector<uint8_t> data;
    if (setup.In()) {
        // An IN handler receives room zeroed bytes and may shrink the vector to answer fewer. An
        // OUT handler receives the bytes the host sent.
        data.assign(room, 0);
    } else if (room != 0) {
        data.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + room);
    }
    USBD_STATUS status = m_handler(setup, data);
    if (!USBD_SUCCESS(status)) {
        *length = 0;
        return Answer(urb, status, STATUS_UNSUCCESSFUL);
    }
    if (setup.In()) {
        // An IN answer longer than room is cut to room.
        ULONG n = std::min<ULONG>(room, static_cast<ULONG>(data.size()));
        if (n != 0) {
            std::memcpy(buffer, data.data(), n);
        }
        *length = n;
    } else {
        *length = room;
    }
    return Answer(urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

}  // namespace sim
