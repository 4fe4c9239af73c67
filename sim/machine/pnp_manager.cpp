/*
 * Plays the Plug and Play manager and a simulated bus driver for the machine. PnpManager owns one
 * bus driver object, whose dispatch routines forward each request that reaches a physical device
 * object to the PhysicalDevice stored in that object's extension, and at most one loaded function
 * driver. Plug creates the physical device object, builds its device node and registry keys from
 * identities queried down the stack, then calls the driver's AddDevice and sends the start
 * sequence; Unplug and Rebalance ask first and send cancel requests when refused. Every request
 * goes through SendToStack, which waits for completion, frees the request and logs the minor name
 * with its status.
 */
#include "machine/pnp_manager.h"

#include <cstdio>

#include "platform/host/io_host.h"
#include "platform/host/verifier.h"
#include "platform/kernel.h"

namespace sim {

namespace {

constexpr ULONG kBusTag = MakePoolTag('S', 'i', 'm', 'B');
const std::u16string kControlSet = u"\\Registry\\Machine\\System\\CurrentControlSet";
// The media class: every audio device's driver key lives below it.
const std::u16string kMediaClass = u"{4d36e96c-e325-11ce-bfc1-08002be10318}";

const char* MinorName(UCHAR minor)
{
    // Indexed by the minor code; the "0x0E" entry fills the code that has no name here so later
    // names line up, and any code past SURPRISE_REMOVAL reads UNKNOWN.
    static const char* const names[] = {
        "START_DEVICE", "QUERY_REMOVE_DEVICE", "REMOVE_DEVICE", "CANCEL_REMOVE_DEVICE", "STOP_DEVICE",
        "QUERY_STOP_DEVICE", "CANCEL_STOP_DEVICE", "QUERY_DEVICE_RELATIONS", "QUERY_INTERFACE", "QUERY_CAPABILITIES",
        "QUERY_RESOURCES", "QUERY_RESOURCE_REQUIREMENTS", "QUERY_DEVICE_TEXT", "FILTER_RESOURCE_REQUIREMENTS",
        "0x0E", "READ_CONFIG", "WRITE_CONFIG", "EJECT", "SET_LOCK", "QUERY_ID", "QUERY_PNP_DEVICE_STATE",
        "QUERY_BUS_INFORMATION", "DEVICE_USAGE_NOTIFICATION", "SURPRISE_REMOVAL"};
    return minor < std::size(names) ? names[minor] : "UNKNOWN";
}

// Plug writes exactly one PhysicalDevice pointer into each physical device object's extension;
// this reads it back.
PhysicalDevice& DeviceOf(PDEVICE_OBJECT pdo) { return **static_cast<PhysicalDevice**>(pdo->DeviceExtension); }

// A MULTI_SZ (or, for one string, a plain string) from paged pool, as a bus answers IRP_MN_QUERY_ID; the PnP
// manager frees it.
PWSTR PoolStrings(const std::vector<std::u16string>& strings, bool multi)
{
    // Each string is followed by a NUL and a MULTI_SZ gets one more: {"A", "BC"} becomes A, NUL,
    // B, C, NUL, NUL (6 characters), while a single "A" becomes A, NUL.
    std::u16string all;
    for (const auto& s : strings) {
        all += s;
        all += u'\0';
    }
    if (multi) {
        all += u'\0';
    }
    // A failed allocation returns null, which the callers turn into STATUS_INSUFFICIENT_RESOURCES.
    auto* p = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, all.size() * sizeof(WCHAR), kBusTag));
    if (p != nullptr) {
        std::memcpy(p, all.data(), all.size() * sizeof(WCHAR));
    }
    return p;
}

NTSTATUS BusPnp(PDEVICE_OBJECT pdo, PIRP irp)
{
    PhysicalDevice& device = DeviceOf(pdo);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    // Starts from the status already in the request, so a case that breaks without setting one
    // completes it unchanged.
    NTSTATUS status = irp->IoStatus.Status;
    switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = device.OnStart();
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        device.OnSurpriseRemoval();
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        device.OnRemove();
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_INTERFACE:
        return device.DispatchQueryInterface(irp);
    // The bus defaults are written first so the device's own QueryCapabilities can override any of
    // them.
    case IRP_MN_QUERY_CAPABILITIES: {
        DEVICE_CAPABILITIES& caps = *sp->Parameters.DeviceCapabilities.Capabilities;
        caps.Removable = 1;
        caps.UniqueID = 0;
        caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
        // Every sleeping state up to the last one before PowerSystemMaximum maps to D3.
        for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) {
            caps.DeviceState[s] = PowerDeviceD3;
        }
        caps.DeviceWake = PowerDeviceD2;
        caps.SystemWake = PowerSystemSleeping3;
        device.QueryCapabilities(caps);
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_ID: {
        std::vector<std::u16string> ids;
        bool multi = true;
        // Other identity types leave the list empty.
        switch (sp->Parameters.QueryId.IdType) {
        case BusQueryDeviceID: ids = {device.DeviceId()}; multi = false; break;
        case BusQueryInstanceID: ids = {device.InstanceId()}; multi = false; break;
        case BusQueryHardwareIDs: ids = device.HardwareIds(); break;
        case BusQueryCompatibleIDs: ids = device.CompatibleIds(); break;
        default: break;
        }
        // An empty list (for example the default CompatibleIds) allocates nothing and keeps the
        // incoming status and information.
        if (ids.empty()) {
            break;
        }
        PWSTR text = PoolStrings(ids, multi);
        status = text != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        // The pool buffer travels in Information and belongs to the requester from then on;
        // QueryIds frees it.
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(text);
        break;
    }
    case IRP_MN_QUERY_DEVICE_TEXT: {
        std::u16string text = device.Description();
        // Served only for the description type and only when the device has a non-empty one.
        if (text.empty() || sp->Parameters.QueryDeviceText.DeviceTextType != DeviceTextDescription) {
            break;
        }
        PWSTR p = PoolStrings({text}, false);
        status = p != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(p);
        break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // Only the target relation is answered, with the physical device object itself and an
        // added reference for the requester to release; other relation types keep whatever the
        // upper drivers set.
        if (sp->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            auto* relations =
                static_cast<DEVICE_RELATIONS*>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kBusTag));
            if (relations == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            relations->Count = 1;
            relations->Objects[0] = pdo;
            ObReferenceObject(pdo);
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
            status = STATUS_SUCCESS;
        }
        break;
    default:
        // Requests the bus does not serve keep the status (and information) the stack gave them.
        break;
    }
    // Every PnP case except query interface completes here; the forwarded handlers complete their
    // own requests.
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS BusPower(PDEVICE_OBJECT pdo, PIRP irp) { return DeviceOf(pdo).DispatchPower(irp); }

NTSTATUS BusInternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp)
{
    return DeviceOf(pdo).DispatchInternalDeviceControl(irp);
}

// Completes with the status the upper drivers left; used for system control and for the default
// query interface.
NTSTATUS BusKeepStatus(PDEVICE_OBJECT, PIRP irp)
{
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The handler for every major function the constructor does not assign, so no request reaches the
// bus unanswered.
NTSTATUS BusInvalid(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops completion at this routine so SendToStack can still read the request's status and
    // information and free it itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

std::u16string Decimal4(unsigned n)
{
    char text[8];
    // Zero-padded to four digits: 3 becomes "0003", 12 becomes "0012".
    std::snprintf(text, sizeof(text), "%04u", n);
    return platform::ToU16(text);
}

}  // namespace

NTSTATUS PhysicalDevice::Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS PhysicalDevice::DispatchInternalDeviceControl(PIRP irp) { return Complete(irp, STATUS_NOT_SUPPORTED); }

NTSTATUS PhysicalDevice::DispatchQueryInterface(PIRP irp) { return BusKeepStatus(nullptr, irp); }

NTSTATUS PhysicalDevice::DispatchPower(PIRP irp)
{
    // The next power request is allowed before this one completes.
    PoStartNextPowerIrp(irp);
    return Complete(irp, STATUS_SUCCESS);
}

PnpManager::PnpManager(platform::RegistryHive& hive) : m_hive(hive)
{
    m_busDriver = platform::CreateDriverObject(u"\\Driver\\SimBus");
    // Every major function is first set to BusInvalid, then the four the bus serves are
    // overridden.
    for (auto& f : m_busDriver->MajorFunction) {
        f = BusInvalid;
    }
    m_busDriver->MajorFunction[IRP_MJ_PNP] = BusPnp;
    m_busDriver->MajorFunction[IRP_MJ_POWER] = BusPower;
    m_busDriver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = BusInternalDeviceControl;
    m_busDriver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = BusKeepStatus;
}

PnpManager::~PnpManager()
{
    // Unplug ends in Forget, which erases the record, so the list shrinks each round; devices go
    // last first, then the driver, and the bus driver object is deleted last.
    while (!m_devices.empty()) {
        Unplug(m_devices.back().get());
    }
    UnloadDriver();
    platform::DeleteDriverObject(m_busDriver);
}

NTSTATUS PnpManager::LoadDriver(const std::u16string& serviceName, PDRIVER_INITIALIZE driverEntry)
{
    // Only one function driver at a time; a second load is refused until the first is unloaded.
    if (m_driver != nullptr) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    // A service named S gets \Registry\Machine\System\CurrentControlSet\Services\S, created before
    // the driver entry runs so the driver can open it.
    m_registryPath = kControlSet + u"\\Services\\" + serviceName;
    m_hive.CreateKey(m_registryPath);
    m_driver = platform::CreateDriverObject(u"\\Driver\\" + serviceName);
    // Length and maximum length are in bytes and count no terminator; the buffer is the member
    // string, which lives as long as the manager.
    UNICODE_STRING path{static_cast<USHORT>(m_registryPath.size() * sizeof(WCHAR)),
                        static_cast<USHORT>(m_registryPath.size() * sizeof(WCHAR)),
                        const_cast<PWSTR>(m_registryPath.c_str())};
    NTSTATUS status = driverEntry(m_driver, &path);
    // A failed driver entry deletes the driver object; the service key created above remains.
    if (!NT_SUCCESS(status)) {
        platform::DeleteDriverObject(m_driver);
        m_driver = nullptr;
    }
    return status;
}

void PnpManager::UnloadDriver()
{
    if (m_driver == nullptr) {
        return;
    }
    // Deleted device objects still referenced are given time to go before the driver's unload
    // routine runs.
    WaitForDeletedDevices();
    if (m_driver->DriverUnload != nullptr) {
        m_driver->DriverUnload(m_driver);
    }
    // What the driver still holds now is lost: requests, memory descriptors, kernel handles.
    platform::verifier::CheckUnload(platform::ToU8(&m_driver->DriverName).c_str());
    platform::DeleteDriverObject(m_driver);
    m_driver = nullptr;
}

NTSTATUS PnpManager::SendToStack(PDEVICE_OBJECT pdo, UCHAR minor,
                                 const std::function<void(IO_STACK_LOCATION&)>& parameters, ULONG_PTR* information)
{
    // The top of the stack comes back with a reference, released on every path out of this method.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    // Sized by the top device's stack size, so every driver down to the physical device object
    // gets a stack location.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A PnP request starts as "not supported": a driver that does not serve it passes it on untouched.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // The next location is the one the top driver sees as current once IoCallDriver advances the
    // request.
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_PNP;
    sp->MinorFunction = minor;
    if (parameters) {
        parameters(*sp);
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Set to run on success, error and cancel alike, so the event is always signalled.
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    // Only a pending request needs the wait; otherwise completion has already run.
    if (IoCallDriver(top, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    NTSTATUS status = irp->IoStatus.Status;
    // Copied before IoFreeIrp, since the request is gone afterwards.
    if (information != nullptr) {
        *information = irp->IoStatus.Information;
    }
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    char line[64];
    // A line such as START_DEVICE 0x00000000 is kept in m_log for each request.
    std::snprintf(line, sizeof(line), "%s 0x%08X", MinorName(minor), static_cast<unsigned>(status));
    m_log.emplace_back(line);
    return status;
}

NTSTATUS PnpManager::SendPnp(PluggedDevice* device, UCHAR minor,
                             const std::function<void(IO_STACK_LOCATION&)>& parameters, ULONG_PTR* information)
{
    return SendToStack(device->pdo, minor, parameters, information);
}

DEVICE_CAPABILITIES PnpManager::QueryCapabilities(PDEVICE_OBJECT pdo)
{
    // Windows hands every driver of the stack a record it has prepared: unknown address and UI number.
    DEVICE_CAPABILITIES caps{};
    // The stack fills this record in place through the pointer set below; the copy returned is
    // what the drivers left.
    caps.Size = sizeof(caps);
    caps.Version = 1;
    caps.Address = MAXULONG;
    caps.UINumber = MAXULONG;
    SendToStack(pdo, IRP_MN_QUERY_CAPABILITIES,
                [&caps](IO_STACK_LOCATION& sp) { sp.Parameters.DeviceCapabilities.Capabilities = &caps; }, nullptr);
    return caps;
}

std::vector<std::u16string> PnpManager::QueryIds(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type)
{
    ULONG_PTR info = 0;
    NTSTATUS status =
        SendToStack(pdo, IRP_MN_QUERY_ID, [type](IO_STACK_LOCATION& sp) { sp.Parameters.QueryId.IdType = type; }, &info);
    std::vector<std::u16string> ids;
    auto* p = reinterpret_cast<PWSTR>(info);
    if (NT_SUCCESS(status) && p != nullptr) {
        // Walks the MULTI_SZ until its empty string; device and instance identities keep only
        // their first string.
        for (PWSTR s = p; *s != 0; s += RtlWideLength(s) + 1) {
            ids.emplace_back(s);
            if (type == BusQueryDeviceID || type == BusQueryInstanceID) {
                break;
            }
        }
    }
    // The buffer is freed whenever one came back, even with a failing status.
    if (p != nullptr) {
        ExFreePool(p);
    }
    return ids;
}

void PnpManager::BuildNode(PluggedDevice& device)
{
    // The node and its keys are built before AddDevice, so the driver finds its identity and
    // registry keys already in place.
    auto deviceId = QueryIds(device.pdo, BusQueryDeviceID);
    auto instanceId = QueryIds(device.pdo, BusQueryInstanceID);
    platform::DeviceNode& node = device.node;
    node.instancePath = (deviceId.empty() ? u"UNKNOWN" : deviceId[0]) + u"\\" +
                        (instanceId.empty() ? u"0" : instanceId[0]);
    node.hardwareIds = QueryIds(device.pdo, BusQueryHardwareIDs);
    node.compatibleIds = QueryIds(device.pdo, BusQueryCompatibleIDs);
    QueryCapabilities(device.pdo);

    node.enumKeyPath = kControlSet + u"\\Enum\\" + node.instancePath;
    node.deviceKeyPath = node.enumKeyPath + u"\\Device Parameters";
    m_hive.CreateKey(node.deviceKeyPath);
    // The same device plugged in again finds its driver key through the Enum key's "Driver" value.
    std::u16string driverKey;
    // The REG_SZ bytes are UTF-16, two per character, and trailing NULs are dropped before the
    // text is used as a key path.
    if (auto v = m_hive.GetValue(node.enumKeyPath, u"Driver"); v && v->type == REG_SZ && v->data.size() >= 2) {
        driverKey = std::u16string(reinterpret_cast<const char16_t*>(v->data.data()), v->data.size() / 2);
        while (!driverKey.empty() && driverKey.back() == u'\0') {
            driverKey.pop_back();
        }
    } else {
        // A new driver key is numbered by how many keys the media class already holds: with two
        // present it becomes ...\0002, and is stored as the Enum key's Driver value for later
        // plugs.
        const std::u16string classKey = kControlSet + u"\\Control\\Class\\" + kMediaClass;
        driverKey = kMediaClass + u"\\" + Decimal4(static_cast<unsigned>(m_hive.SubKeyNames(classKey).size()));
        m_hive.SetString(node.enumKeyPath, u"Driver", driverKey);
    }
    node.driverKeyPath = kControlSet + u"\\Control\\Class\\" + driverKey;
    m_hive.CreateKey(node.driverKeyPath);
    // Little-endian UTF-16, each identity ending in a NUL and the list in one more: the single
    // identity AB gives 41 00 42 00 00 00 00 00.
    std::vector<uint8_t> multi;
    for (const auto& id : node.hardwareIds) {
        for (char16_t c : id + u'\0') {
            multi.push_back(static_cast<uint8_t>(c & 0xFF));
            multi.push_back(static_cast<uint8_t>(c >> 8));
        }
    }
    multi.push_back(0);
    multi.push_back(0);
    m_hive.SetValue(node.enumKeyPath, u"HardwareID", REG_MULTI_SZ, multi);
    platform::SetDeviceNode(device.pdo, node);
}

PluggedDevice* PnpManager::Plug(PhysicalDevice& physical)
{
    auto record = std::make_unique<PluggedDevice>();
    PluggedDevice* device = record.get();
    device->physical = &physical;
    PDEVICE_OBJECT pdo = nullptr;
    // The extension is sized for the one pointer written below.
    IoCreateDevice(m_busDriver, sizeof(PhysicalDevice*), nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME,
                   FALSE, &pdo);
    *static_cast<PhysicalDevice**>(pdo->DeviceExtension) = &physical;
    // Cleared as a bus driver does once the object is ready, before AddDevice attaches anything to
    // it.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    physical.m_pdo = pdo;
    device->pdo = pdo;
    // m_devices owns the record; the returned pointer stays valid until Forget erases it.
    m_devices.push_back(std::move(record));

    BuildNode(*device);
    // Without a driver or an AddDevice routine the device stays plugged with no stack above its
    // physical device object.
    if (m_driver == nullptr || m_driver->DriverExtension->AddDevice == nullptr) {
        return device;
    }
    device->addStatus = m_driver->DriverExtension->AddDevice(m_driver, pdo);
    if (!NT_SUCCESS(device->addStatus)) {
        return device;
    }
    // Resource filtering comes before the start, in the order Windows sends them.
    SendToStack(pdo, IRP_MN_FILTER_RESOURCE_REQUIREMENTS, {}, nullptr);
    device->startStatus = SendToStack(pdo, IRP_MN_START_DEVICE, {}, nullptr);
    if (!NT_SUCCESS(device->startStatus)) {
        // A failed start removes the stack above, but the physical device object stays listed
        // until Unplug.
        SendToStack(pdo, IRP_MN_REMOVE_DEVICE, {}, nullptr);
        device->state = DeviceState::StartFailed;
        return device;
    }
    device->state = DeviceState::Started;
    QueryCapabilities(pdo);
    SendToStack(pdo, IRP_MN_QUERY_PNP_DEVICE_STATE, {}, nullptr);
    ULONG_PTR relations = 0;
    // The bus keeps the status for bus relations, so whatever the function driver returns is taken
    // apart here: each object's reference is released and the list freed.
    SendToStack(pdo, IRP_MN_QUERY_DEVICE_RELATIONS,
                [](IO_STACK_LOCATION& sp) { sp.Parameters.QueryDeviceRelations.Type = BusRelations; }, &relations);
    if (relations != 0) {
        auto* r = reinterpret_cast<DEVICE_RELATIONS*>(relations);
        for (ULONG i = 0; i < r->Count; ++i) {
            ObDereferenceObject(r->Objects[i]);
        }
        ExFreePool(r);
    }
    return device;
}

NTSTATUS PnpManager::Rebalance(PluggedDevice* device)
{
    // Only a started device can be stopped and started again.
    if (device->state != DeviceState::Started) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // A refused query gets the cancel request and the device stays started.
    NTSTATUS status = SendToStack(device->pdo, IRP_MN_QUERY_STOP_DEVICE, {}, nullptr);
    if (!NT_SUCCESS(status)) {
        SendToStack(device->pdo, IRP_MN_CANCEL_STOP_DEVICE, {}, nullptr);
        return status;
    }
    SendToStack(device->pdo, IRP_MN_STOP_DEVICE, {}, nullptr);
    // Restarted after the stop; a failed restart is handled as in Plug.
    device->startStatus = SendToStack(device->pdo, IRP_MN_START_DEVICE, {}, nullptr);
    if (!NT_SUCCESS(device->startStatus)) {
        SendToStack(device->pdo, IRP_MN_REMOVE_DEVICE, {}, nullptr);
        device->state = DeviceState::StartFailed;
    }
    return device->startStatus;
}

NTSTATUS PnpManager::SurpriseRemove(PluggedDevice* device)
{
    if (device->state != DeviceState::Started) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The device counts as surprise removed whatever status the stack returns.
    NTSTATUS status = SendToStack(device->pdo, IRP_MN_SURPRISE_REMOVAL, {}, nullptr);
    device->state = DeviceState::SurpriseRemoved;
    return status;
}

void PnpManager::WaitForHandles(PluggedDevice* device)
{
    LARGE_INTEGER poll;
    // Negative means a relative delay, in 100-nanosecond units; the loop has no bound and returns
    // only once every handle on the stack is closed.
    poll.QuadPart = -10000;  // 1 ms
    while (platform::StackHandles(device->pdo) > 0) {
        KeDelayExecutionThread(KernelMode, FALSE, &poll);
    }
}

void PnpManager::WaitForDeletedDevices()
{
    if (m_driver == nullptr) {
        return;
    }
    LARGE_INTEGER poll;
    poll.QuadPart = -10000;  // 1 ms
    // Bounded on the machine's clock: a reference the driver never gives back leaves its object for the leak check.
    for (int waited = 0; waited < 10000; ++waited) {
        // More live device objects than the driver still lists means some deleted ones are still
        // referenced.
        size_t listed = 0;
        for (PDEVICE_OBJECT d = m_driver->DeviceObject; d != nullptr; d = d->NextDevice) {
            ++listed;
        }
        if (platform::LiveDeviceObjects(m_driver) <= listed) {
            return;
        }
        KeDelayExecutionThread(KernelMode, FALSE, &poll);
    }
}

NTSTATUS PnpManager::Unplug(PluggedDevice* device)
{
    NTSTATUS status = STATUS_SUCCESS;
    // Opens are refused from here on, before the handles are counted: one that slipped in after the count would
    // hold the stack past its removal.
    platform::SetRemovePending(device->pdo, true);
    // A started device with open handles cannot be asked first, so it is surprise removed.
    if (device->state == DeviceState::Started && platform::StackHandles(device->pdo) > 0) {
        // Pulled while a client has it open: Windows cannot ask first, the device is simply gone.
        SurpriseRemove(device);
    }
    // After a surprise removal the remove request waits until every client has closed its handle.
    if (device->state == DeviceState::SurpriseRemoved) {
        WaitForHandles(device);
    }
    // Only a started device with no open handles is asked; a refusal cancels, allows opens again
    // and leaves the device plugged and listed.
    if (device->state == DeviceState::Started) {
        status = SendToStack(device->pdo, IRP_MN_QUERY_REMOVE_DEVICE, {}, nullptr);
        if (!NT_SUCCESS(status)) {
            SendToStack(device->pdo, IRP_MN_CANCEL_REMOVE_DEVICE, {}, nullptr);
            platform::SetRemovePending(device->pdo, false);
            return status;
        }
    }
    // Both a started and a surprise-removed device get the remove request and end as Removed.
    if (device->state == DeviceState::Started || device->state == DeviceState::SurpriseRemoved) {
        status = SendToStack(device->pdo, IRP_MN_REMOVE_DEVICE, {}, nullptr);
        device->state = DeviceState::Removed;
    } else if (device->state == DeviceState::NoDriver && device->pdo->AttachedDevice != nullptr) {
        // AddDevice attached a device but the stack never started: it is removed all the same.
        status = SendToStack(device->pdo, IRP_MN_REMOVE_DEVICE, {}, nullptr);
        device->state = DeviceState::Removed;
    }
    // The physical device object is deleted first, then the driver's deleted devices are given
    // time to go.
    Forget(device);
    WaitForDeletedDevices();
    return status;
}

void PnpManager::Forget(PluggedDevice* device)
{
    // The physical device's Pdo reads null again and the record is destroyed, so the caller's
    // pointer must not be used afterwards.
    device->physical->m_pdo = nullptr;
    IoDeleteDevice(device->pdo);
    std::erase_if(m_devices, [device](const auto& d) { return d.get() == device; });
}

}  // namespace sim
