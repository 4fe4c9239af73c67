// The adapter side of PortCls: driver and device set-up, PortCls's dispatch of every request of an adapter
// device, subdevices, physical connections, adapter power management, and the host's view of them.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/host/ks_filter.h"
#include "platform/host/wave_pin.h"
#include "portcls_private.h"

using namespace platform::portcls;
using namespace platform::portcls::detail;

namespace {

constexpr ULONG kResourceListTag = MakePoolTag('P', 'c', 'R', 'l');
constexpr ULONG kCaptureTag = MakePoolTag('P', 'c', 'I', 'o');

std::mutex g_lock;
ULONG g_version = kDefaultVersion;
struct CallFailure {
    Call call;
    NTSTATUS status;
    unsigned times;  // calls still to fail, or kEveryCall
};
std::vector<CallFailure> g_failures;
std::atomic<unsigned> g_registered{0};
std::atomic<unsigned> g_unregistered{0};
std::vector<AdapterDevice*> g_adapters;  // every adapter device PortCls created and has not removed

// The resources of a start request: a USB function has none.
class CResourceList : public IResourceList, public CUnknown {
public:
    CResourceList() : CUnknown(nullptr) {}
    DECLARE_STD_UNKNOWN()
    ULONG NumberOfEntries() override { return 0; }
};

NTSTATUS CResourceList::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IResourceList)) {
        *ppv = static_cast<IResourceList*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Clients find a filter through a device interface per category of its description, named by the subdevice;
// PortCls enables them with the registration. A category whose interface cannot be registered or enabled is left
// out: the filter is still served, only not announced under it. Answers the enabled links.
std::vector<UNICODE_STRING> EnableInterfaces(AdapterDevice& adapter, const std::u16string& name, PUNKNOWN port)
{
    std::vector<UNICODE_STRING> links;
    const PCFILTER_DESCRIPTOR* d = BoundDescription(port);
    UNICODE_STRING reference{static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                             static_cast<USHORT>(name.size() * sizeof(WCHAR)), const_cast<PWSTR>(name.c_str())};
    for (ULONG i = 0; d != nullptr && d->Categories != nullptr && i < d->CategoryCount; ++i) {
        UNICODE_STRING link{};
        if (!NT_SUCCESS(IoRegisterDeviceInterface(adapter.physical, &d->Categories[i], &reference, &link))) {
            continue;
        }
        if (!NT_SUCCESS(IoSetDeviceInterfaceState(&link, TRUE))) {
            RtlFreeUnicodeString(&link);
            continue;
        }
        links.push_back(link);
    }
    return links;
}

// Under the subdevices lock.
std::vector<std::u16string> InterfaceLinks(const AdapterDevice::Registration& registration)
{
    std::vector<std::u16string> links;
    for (const UNICODE_STRING& link : registration.interfaces) {
        links.emplace_back(link.Buffer, link.Length / sizeof(WCHAR));
    }
    return links;
}

// The filter's interfaces go at once: their clients learn that it is gone and close what they opened. The links
// are taken out of their registrations under the lock and disabled outside it.
void DisableInterfaces(std::vector<UNICODE_STRING> links)
{
    for (UNICODE_STRING& link : links) {
        IoSetDeviceInterfaceState(&link, FALSE);
        RtlFreeUnicodeString(&link);
    }
}

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS ForwardDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the request to the lower device and waits for it to come back; the request stays PortCls's.
NTSTATUS ForwardAndWait(AdapterDevice& adapter, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, ForwardDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(adapter.lower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return irp->IoStatus.Status;
}

NTSTATUS Forward(AdapterDevice& adapter, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(adapter.lower, irp);
}

// The device's subdevices go (their ports drop their miniports), and the connections between them.
void ReleaseSubdevices(AdapterDevice& adapter)
{
    for (;;) {
        PUNKNOWN port = nullptr;
        {
            std::lock_guard<std::mutex> l(SubdevicesLock());
            adapter.connections.clear();
            if (adapter.subdevices.empty()) {
                return;
            }
            port = adapter.subdevices.back().port;
        }
        UnregisterSubdevice(adapter, port);
    }
}

// Everything the device registered goes: subdevices, connections, power.
void ReleaseAll(AdapterDevice& adapter)
{
    ReleaseSubdevices(adapter);
    if (adapter.power != nullptr) {
        adapter.power->Release();
        adapter.power = nullptr;
    }
}

NTSTATUS StartDevice(AdapterDevice& adapter, PDEVICE_OBJECT device, PIRP irp)
{
    NTSTATUS status = ForwardAndWait(adapter, irp);
    if (NT_SUCCESS(status)) {
        auto* resources = new (NonPagedPoolNx, kResourceListTag) CResourceList;
        if (resources == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            resources->AddRef();
            status = adapter.startDevice(device, irp, resources);
            resources->Release();
        }
    }
    return CompleteIrp(irp, status);
}

NTSTATUS DispatchPnp(AdapterDevice& adapter, PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return StartDevice(adapter, device, irp);
    case IRP_MN_REMOVE_DEVICE: {
        ReleaseAll(adapter);
        irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT lower = adapter.lower;
        NTSTATUS status = Forward(adapter, irp);
        IoDetachDevice(lower);
        {
            std::lock_guard<std::mutex> l(g_lock);
            std::erase(g_adapters, &adapter);
        }
        *static_cast<AdapterDevice**>(device->DeviceExtension) = nullptr;
        delete &adapter;
        IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        NTSTATUS status = ForwardAndWait(adapter, irp);
        if (NT_SUCCESS(status) && adapter.power != nullptr) {
            status = adapter.power->QueryDeviceCapabilities(sp->Parameters.DeviceCapabilities.Capabilities);
        }
        return CompleteIrp(irp, status);
    }
    case IRP_MN_SURPRISE_REMOVAL:
    {
        // The device is gone: no client may find its filters any more. Those open stay served until they close.
        std::vector<UNICODE_STRING> links;
        {
            std::lock_guard<std::mutex> l(SubdevicesLock());
            adapter.surpriseRemoved = true;
            for (auto& r : adapter.subdevices) {
                links.insert(links.end(), r.interfaces.begin(), r.interfaces.end());
                r.interfaces.clear();
            }
        }
        DisableInterfaces(std::move(links));
        irp->IoStatus.Status = STATUS_SUCCESS;
        return Forward(adapter, irp);
    }
    case IRP_MN_STOP_DEVICE:
        // The device gives up its resources until the next start, which registers its subdevices anew.
        ReleaseSubdevices(adapter);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return Forward(adapter, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return Forward(adapter, irp);
    default:
        return Forward(adapter, irp);
    }
}

NTSTATUS DispatchPower(AdapterDevice& adapter, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->Parameters.Power.Type == DevicePowerState && adapter.power != nullptr) {
        if (sp->MinorFunction == IRP_MN_QUERY_POWER) {
            NTSTATUS status = adapter.power->QueryPowerChangeState(sp->Parameters.Power.State);
            if (!NT_SUCCESS(status)) {
                PoStartNextPowerIrp(irp);
                return CompleteIrp(irp, status);
            }
        } else if (sp->MinorFunction == IRP_MN_SET_POWER &&
                   sp->Parameters.Power.State.DeviceState != adapter.powerState) {
            adapter.power->PowerChangeState(sp->Parameters.Power.State);
            adapter.powerState = sp->Parameters.Power.State.DeviceState;
        }
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(adapter.lower, irp);
}

// What a filter's file object holds: the open instance of the filter, which keeps its port and miniport.
// FsContext2 marks the file as one of PortCls's own.
const char kFilterFile = 'F';

using FilterHold = std::shared_ptr<platform::ks::FilterInstance>;

FilterHold* FilterOfFile(PFILE_OBJECT file)
{
    return file != nullptr && file->FsContext2 == &kFilterFile ? static_cast<FilterHold*>(file->FsContext) : nullptr;
}

// What a pin's file object holds: the pin, which holds its filter instance.
const char kPinFile = 'P';

using PinHold = std::unique_ptr<platform::ks::WavePin>;

PinHold* PinOfFile(PFILE_OBJECT file)
{
    return file != nullptr && file->FsContext2 == &kPinFile ? static_cast<PinHold*>(file->FsContext) : nullptr;
}

// A pin is created on its filter's file: the name is "\" KSSTRING_Pin followed by the KSPIN_CONNECT and the
// data format (with its attribute list) that the client connects with.
NTSTATUS CreatePin(const FilterHold& filter, const std::u16string& name, PFILE_OBJECT file)
{
    static const std::u16string kPinName = std::u16string(u"\\") + KSSTRING_Pin;
    if (name.compare(0, kPinName.size(), kPinName) != 0) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const auto* bytes = reinterpret_cast<const UCHAR*>(name.data() + kPinName.size());
    const size_t size = (name.size() - kPinName.size()) * sizeof(WCHAR);
    if (size < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) {
        return STATUS_INVALID_PARAMETER;
    }
    KSPIN_CONNECT connect;
    std::memcpy(&connect, bytes, sizeof(connect));
    // The format is copied to an aligned place of its own; its size and any attribute list must lie inside the
    // request.
    const size_t rest = size - sizeof(connect);
    KSDATAFORMAT head;
    std::memcpy(&head, bytes + sizeof(connect), sizeof(head));
    if (head.FormatSize < sizeof(KSDATAFORMAT) || head.FormatSize > rest ||
        !IsEqualGUID(connect.Interface.Set, KSINTERFACESETID_Standard) ||
        connect.Interface.Id != KSINTERFACE_STANDARD_STREAMING ||
        !IsEqualGUID(connect.Medium.Set, KSMEDIUMSETID_Standard) || connect.PinToHandle != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<ULONGLONG> format((rest + 7) / 8);
    std::memcpy(format.data(), bytes + sizeof(connect), rest);
    if ((head.Flags & KSDATAFORMAT_ATTRIBUTES) != 0) {
        const size_t at = (head.FormatSize + 7u) & ~size_t{7};
        KSMULTIPLE_ITEM list{};
        if (at + sizeof(list) > rest) {
            return STATUS_INVALID_PARAMETER;
        }
        std::memcpy(&list, reinterpret_cast<const UCHAR*>(format.data()) + at, sizeof(list));
        if (list.Size < sizeof(list) || list.Size > rest - at) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    PinHold pin;
    NTSTATUS status = platform::ks::WavePin::Open(filter, connect.PinId,
                                                  reinterpret_cast<const KSDATAFORMAT*>(format.data()), &pin);
    if (NT_SUCCESS(status)) {
        file->FsContext = new PinHold(std::move(pin));
        file->FsContext2 = const_cast<char*>(&kPinFile);
    }
    return status;
}

NTSTATUS DispatchCreate(AdapterDevice& adapter, PIRP irp)
{
    // A create names a subdevice by its reference string ("\GlobalTopo"): the file opens an instance of its
    // filter. A create relative to a filter's file opens a pin on it. An unknown name is refused as Windows
    // refuses it.
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    std::u16string name;
    if (file != nullptr && file->FileName.Buffer != nullptr) {
        name.assign(file->FileName.Buffer, file->FileName.Length / sizeof(WCHAR));
    }
    if (file != nullptr && file->RelatedFileObject != nullptr) {
        FilterHold* filter = FilterOfFile(file->RelatedFileObject);
        return CompleteIrp(irp, filter != nullptr ? CreatePin(*filter, name, file) : STATUS_INVALID_DEVICE_REQUEST);
    }
    if (!name.empty() && name.front() == u'\\') {
        name.erase(0, 1);
    }
    PUNKNOWN port = nullptr;
    {
        // The port is held across the open: the device may unregister the subdevice meanwhile.
        std::lock_guard<std::mutex> l(SubdevicesLock());
        for (const auto& r : adapter.subdevices) {
            if (r.name == name) {
                port = r.port;
                port->AddRef();
                break;
            }
        }
    }
    if (port == nullptr) {
        return CompleteIrp(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    }
    FilterHold instance;
    NTSTATUS status = platform::ks::FilterInstance::Open(port, &instance);
    port->Release();
    if (NT_SUCCESS(status)) {
        file->FsContext = new FilterHold(std::move(instance));
        file->FsContext2 = const_cast<char*>(&kFilterFile);
    }
    return CompleteIrp(irp, status);
}

NTSTATUS DispatchClose(PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (FilterHold* hold = FilterOfFile(file)) {
        // Events enabled on the file and never disabled go with it, as the client's records may go now.
        platform::ks::DisableEventsOf((*hold)->Port(), file);
        file->FsContext = nullptr;
        file->FsContext2 = nullptr;
        delete hold;
    } else if (PinHold* pin = PinOfFile(file)) {
        // The pin steps down to STOP and its stream closes; then it lets its filter instance go.
        file->FsContext = nullptr;
        file->FsContext2 = nullptr;
        delete pin;
    }
    return CompleteIrp(irp, STATUS_SUCCESS);
}

// The KS requests on a filter's file. The caller's buffers are captured into pool copies for the request and
// the value copied back, as far as the request filled it; an event's KSEVENTDATA is the client's own and stays
// in place while the event is enabled.
NTSTATUS DispatchDeviceControl(PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (PinHold* pin = PinOfFile(sp->FileObject)) {
        ULONG returned = 0;
        NTSTATUS status = (*pin)->Request(sp->Parameters.DeviceIoControl.IoControlCode,
                                          sp->Parameters.DeviceIoControl.Type3InputBuffer,
                                          sp->Parameters.DeviceIoControl.InputBufferLength, irp->UserBuffer,
                                          sp->Parameters.DeviceIoControl.OutputBufferLength, &returned);
        irp->IoStatus.Information = returned;
        return CompleteIrp(irp, status);
    }
    FilterHold* hold = FilterOfFile(sp->FileObject);
    if (hold == nullptr) {
        return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    PUNKNOWN port = (*hold)->Port();
    PVOID in = sp->Parameters.DeviceIoControl.Type3InputBuffer;
    ULONG inSize = sp->Parameters.DeviceIoControl.InputBufferLength;
    PVOID out = irp->UserBuffer;
    ULONG outSize = sp->Parameters.DeviceIoControl.OutputBufferLength;
    irp->IoStatus.Information = 0;
    switch (sp->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KS_PROPERTY: {
        if (in == nullptr || inSize < sizeof(KSPROPERTY) || (out == nullptr && outSize != 0)) {
            return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        }
        PVOID capturedIn = ExAllocatePoolWithTag(NonPagedPoolNx, inSize, kCaptureTag);
        PVOID capturedOut = outSize == 0 ? nullptr : ExAllocatePoolWithTag(NonPagedPoolNx, outSize, kCaptureTag);
        NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
        if (capturedIn != nullptr && (outSize == 0 || capturedOut != nullptr)) {
            std::memcpy(capturedIn, in, inSize);
            if (outSize != 0) {
                std::memcpy(capturedOut, out, outSize);  // a SET's value
            }
            ULONG returned = 0;
            status = platform::ks::Property(port, capturedIn, inSize, capturedOut, outSize, &returned);
            irp->IoStatus.Information = returned;
            if (!NT_ERROR(status) && outSize != 0) {
                std::memcpy(out, capturedOut, returned < outSize ? returned : outSize);
            }
        }
        if (capturedOut != nullptr) {
            ExFreePoolWithTag(capturedOut, kCaptureTag);
        }
        if (capturedIn != nullptr) {
            ExFreePoolWithTag(capturedIn, kCaptureTag);
        }
        return CompleteIrp(irp, status);
    }
    case IOCTL_KS_ENABLE_EVENT: {
        if (in == nullptr || inSize < sizeof(KSEVENT) || (out != nullptr && outSize < sizeof(KSEVENTDATA))) {
            return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        }
        return CompleteIrp(irp, platform::ks::EnableEvent(port, in, inSize, static_cast<const KSEVENTDATA*>(out),
                                                          sp->FileObject, irp->RequestorMode));
    }
    case IOCTL_KS_DISABLE_EVENT:
        if (in == nullptr || inSize < sizeof(KSEVENTDATA)) {
            return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        }
        return CompleteIrp(irp, platform::ks::DisableEvent(port, static_cast<const KSEVENTDATA*>(in), sp->FileObject));
    default:
        return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS PortClsDispatch(PDEVICE_OBJECT device, PIRP irp) { return PcDispatchIrp(device, irp); }

void PortClsUnload(PDRIVER_OBJECT) {}

}  // namespace

namespace platform::portcls {

void SetVersion(ULONG version)
{
    std::lock_guard<std::mutex> l(g_lock);
    g_version = version;
}

ULONG Version()
{
    std::lock_guard<std::mutex> l(g_lock);
    return g_version;
}

void FailCall(Call call, NTSTATUS status, unsigned times)
{
    std::lock_guard<std::mutex> l(g_lock);
    std::erase_if(g_failures, [call](const CallFailure& f) { return f.call == call; });
    if (status != STATUS_SUCCESS && times != 0) {
        g_failures.push_back(CallFailure{call, status, times});
    }
}

void ClearFailures()
{
    std::lock_guard<std::mutex> l(g_lock);
    g_failures.clear();
}

std::vector<Subdevice> Subdevices(PDEVICE_OBJECT functionalDevice)
{
    std::vector<Subdevice> out;
    if (AdapterDevice* adapter = AdapterOf(functionalDevice)) {
        std::lock_guard<std::mutex> l(SubdevicesLock());
        for (const auto& r : adapter->subdevices) {
            PortInternals* port = InternalsOf(r.port);
            out.push_back(Subdevice{r.name, r.port, port != nullptr ? port->PortClass() : CLSID_PortTopology,
                                    InterfaceLinks(r)});
        }
    }
    return out;
}

std::vector<std::u16string> SubdeviceInterfaces(PUNKNOWN port)
{
    PUNKNOWN id = Identity(port);
    std::lock_guard<std::mutex> l(g_lock);
    std::lock_guard<std::mutex> s(SubdevicesLock());
    for (AdapterDevice* adapter : g_adapters) {
        for (const auto& r : adapter->subdevices) {
            if (id != nullptr && r.port == id) {
                return InterfaceLinks(r);
            }
        }
    }
    return {};
}

PUNKNOWN FilterPortOf(PFILE_OBJECT filterFile)
{
    FilterHold* hold = FilterOfFile(filterFile);
    return hold != nullptr && *hold != nullptr ? (*hold)->Port() : nullptr;
}

std::vector<PhysicalConnection> PhysicalConnections(PDEVICE_OBJECT functionalDevice)
{
    AdapterDevice* adapter = AdapterOf(functionalDevice);
    std::lock_guard<std::mutex> l(SubdevicesLock());
    return adapter != nullptr ? adapter->connections : std::vector<PhysicalConnection>{};
}

bool HasAdapterPowerManagement(PDEVICE_OBJECT functionalDevice)
{
    AdapterDevice* adapter = AdapterOf(functionalDevice);
    return adapter != nullptr && adapter->power != nullptr;
}

unsigned SubdevicesRegistered() { return g_registered.load(); }
unsigned SubdevicesUnregistered() { return g_unregistered.load(); }

namespace detail {

AdapterDevice* AdapterOf(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> l(g_lock);
    for (AdapterDevice* adapter : g_adapters) {
        if (adapter->functional == device) {
            return adapter;
        }
    }
    return nullptr;
}

NTSTATUS Failure(Call call)
{
    std::lock_guard<std::mutex> l(g_lock);
    for (auto f = g_failures.begin(); f != g_failures.end(); ++f) {
        if (f->call == call) {
            const NTSTATUS status = f->status;
            if (f->times != kEveryCall && --f->times == 0) {
                g_failures.erase(f);
            }
            return status;
        }
    }
    return STATUS_SUCCESS;
}

PUNKNOWN Identity(PUNKNOWN object)
{
    // A port of ours knows its own, whatever it answers the driver.
    if (PortInternals* internals = InternalsOf(object)) {
        return internals->Identity();
    }
    PUNKNOWN id = nullptr;
    if (object == nullptr || !NT_SUCCESS(object->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&id)))) {
        return nullptr;
    }
    id->Release();
    return id;
}

std::mutex& SubdevicesLock()
{
    static std::mutex lock;
    return lock;
}

NTSTATUS UnregisterSubdevice(AdapterDevice& adapter, PUNKNOWN port)
{
    PUNKNOWN id = Identity(port);
    AdapterDevice::Registration gone;
    {
        std::lock_guard<std::mutex> l(SubdevicesLock());
        auto it = std::find_if(adapter.subdevices.begin(), adapter.subdevices.end(),
                               [id](const auto& r) { return r.port == id; });
        if (it == adapter.subdevices.end()) {
            return STATUS_NOT_FOUND;
        }
        gone = std::move(*it);
        adapter.subdevices.erase(it);
        std::erase_if(adapter.connections, [&](const auto& c) { return c.from == gone.name || c.to == gone.name; });
    }
    DisableInterfaces(std::move(gone.interfaces));
    // The filter goes, and with it the port's hold on the miniport.
    platform::ks::UnregisterFilter(adapter.functional, gone.port);
    if (PortInternals* internals = InternalsOf(gone.port)) {
        internals->ReleaseMiniport();
    }
    gone.port->Release();
    g_unregistered++;
    return STATUS_SUCCESS;
}

}  // namespace detail

}  // namespace platform::portcls

namespace platform::detail {
void ResetPortCls()
{
    std::lock_guard<std::mutex> l(g_lock);
    g_version = kDefaultVersion;
    g_failures.clear();
    g_adapters.clear();
    g_registered = 0;
    g_unregistered = 0;
}
}  // namespace platform::detail

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING, PDRIVER_ADD_DEVICE AddDevice)
{
    if (NTSTATUS failure = Failure(Call::InitializeAdapterDriver); failure != STATUS_SUCCESS) {
        return failure;
    }
    if (DriverObject == nullptr || AddDevice == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    for (auto& f : DriverObject->MajorFunction) {
        f = PortClsDispatch;
    }
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->DriverUnload = PortClsUnload;
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize)
{
    PAGED_CODE();
    if (NTSTATUS failure = Failure(Call::AddAdapterDevice); failure != STATUS_SUCCESS) {
        return failure;
    }
    if (DriverObject == nullptr || PhysicalDeviceObject == nullptr || StartDevice == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (DeviceExtensionSize == 0) {
        DeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    }
    if (DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* adapter = new AdapterDevice;
    adapter->functional = device;
    adapter->physical = PhysicalDeviceObject;
    adapter->startDevice = StartDevice;
    adapter->maxObjects = MaxObjects;
    adapter->lower = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    if (adapter->lower == nullptr) {
        delete adapter;
        IoDeleteDevice(device);
        return STATUS_UNSUCCESSFUL;
    }
    *static_cast<AdapterDevice**>(device->DeviceExtension) = adapter;
    {
        std::lock_guard<std::mutex> l(g_lock);
        g_adapters.push_back(adapter);
    }
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    AdapterDevice* adapter = AdapterOf(DeviceObject);
    if (adapter == nullptr) {
        return CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
    case IRP_MJ_PNP:
        return DispatchPnp(*adapter, DeviceObject, Irp);
    case IRP_MJ_POWER:
        return DispatchPower(*adapter, Irp);
    case IRP_MJ_SYSTEM_CONTROL:
        return Forward(*adapter, Irp);
    case IRP_MJ_CREATE:
        return DispatchCreate(*adapter, Irp);
    case IRP_MJ_CLEANUP:
        // Nothing of a file's is bound to its handles rather than to the file itself.
        return CompleteIrp(Irp, STATUS_SUCCESS);
    case IRP_MJ_CLOSE:
        return DispatchClose(Irp);
    case IRP_MJ_DEVICE_CONTROL:
        return DispatchDeviceControl(Irp);
    default:
        return CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown)
{
    PAGED_CODE();
    if (NTSTATUS failure = Failure(Call::RegisterSubdevice); failure != STATUS_SUCCESS) {
        return failure;
    }
    AdapterDevice* adapter = AdapterOf(DeviceObject);
    IPort* asPort = nullptr;
    if (adapter == nullptr || Name == nullptr || Unknown == nullptr ||
        !NT_SUCCESS(Unknown->QueryInterface(IID_IPort, reinterpret_cast<PVOID*>(&asPort)))) {
        return STATUS_INVALID_PARAMETER;
    }
    asPort->Release();
    std::u16string name(Name);
    {
        std::lock_guard<std::mutex> l(SubdevicesLock());
        for (const auto& r : adapter->subdevices) {
            if (r.name == name) {
                return STATUS_OBJECT_NAME_COLLISION;
            }
        }
        if (adapter->subdevices.size() >= adapter->maxObjects) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    PUNKNOWN port = Identity(Unknown);
    // Every port serves its filter through the KS layer, where clients find it by device and category.
    NTSTATUS status = platform::ks::RegisterFilter(DeviceObject, Name, port);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    port->AddRef();
    {
        std::lock_guard<std::mutex> l(SubdevicesLock());
        adapter->subdevices.push_back(AdapterDevice::Registration{name, port, {}});
    }
    std::vector<UNICODE_STRING> links = EnableInterfaces(*adapter, name, port);
    {
        std::lock_guard<std::mutex> l(SubdevicesLock());
        for (auto& r : adapter->subdevices) {
            if (r.port == port && !adapter->surpriseRemoved) {
                r.interfaces = std::move(links);
                links.clear();
                break;
            }
        }
    }
    // Unregistered or the device pulled meanwhile: its interfaces go at once.
    DisableInterfaces(std::move(links));
    g_registered++;
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin)
{
    PAGED_CODE();
    if (NTSTATUS failure = Failure(Call::RegisterPhysicalConnection); failure != STATUS_SUCCESS) {
        return failure;
    }
    AdapterDevice* adapter = AdapterOf(DeviceObject);
    if (adapter == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Both ends must be subdevices of this adapter.
    PUNKNOWN from = Identity(FromUnknown);
    PUNKNOWN to = Identity(ToUnknown);
    PhysicalConnection connection{{}, FromPin, {}, ToPin};
    std::lock_guard<std::mutex> l(SubdevicesLock());
    for (const auto& r : adapter->subdevices) {
        if (r.port == from) {
            connection.from = r.name;
        }
        if (r.port == to) {
            connection.to = r.name;
        }
    }
    if (connection.from.empty() || connection.to.empty()) {
        return STATUS_INVALID_PARAMETER;
    }
    adapter->connections.push_back(connection);
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1)
{
    PAGED_CODE();
    if (NTSTATUS failure = Failure(Call::RegisterAdapterPowerManagement); failure != STATUS_SUCCESS) {
        return failure;
    }
    AdapterDevice* adapter = AdapterOf(static_cast<PDEVICE_OBJECT>(pvContext1));
    if (adapter == nullptr || Unknown == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    IAdapterPowerManagement* power = nullptr;
    NTSTATUS status = Unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (adapter->power != nullptr) {
        adapter->power->Release();
    }
    adapter->power = power;
    return STATUS_SUCCESS;
}

NTSTATUS PcGetDeviceProperty(PVOID DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength)
{
    // The device node is reached from any device object of the stack.
    return IoGetDeviceProperty(static_cast<PDEVICE_OBJECT>(DeviceObject), DeviceProperty, BufferLength,
                               PropertyBuffer, ResultLength);
}
