// Driver and device objects, device stacks, device nodes and work items.
#include "kernel_private.h"
#include "platform/host/registry_hive.h"

namespace platform {

using namespace detail;

namespace {

// Holds what a driver object needs beyond its own fields, reached through PlatformContext.
// DriverName's buffer points into name here, so the name stays readable only as long as this
// record.
struct DriverRecord {
    std::u16string name;
    // The driver object's DriverExtension points here, and this extension's DriverObject field
    // points back to the driver object.
    DRIVER_EXTENSION extension{};
    // Device objects created and not yet freed; shared with each of them, since a reference a driver never gave
    // back can free one after its driver object is gone.
    std::shared_ptr<std::atomic<size_t>> devices = std::make_shared<std::atomic<size_t>>(0);
};

// Valid only for driver objects made by CreateDriverObject, whose PlatformContext is a
// DriverRecord.
DriverRecord* DriverRecordOf(PDRIVER_OBJECT driver) { return static_cast<DriverRecord*>(driver->PlatformContext); }

}  // namespace

namespace detail {
DeviceRecord* RecordOf(PDEVICE_OBJECT device)
{
    // A null device yields null instead of being read, so walks down the lower links can end on
    // it.
    return device != nullptr ? static_cast<DeviceRecord*>(device->PlatformContext) : nullptr;
}
}  // namespace detail

// DriverName borrows the record's copy of the name and counts bytes without a terminating zero: a
// 6-character name gives Length and MaximumLength 12.
PDRIVER_OBJECT CreateDriverObject(const std::u16string& name)
{
    auto* driver = new DRIVER_OBJECT{};
    auto* record = new DriverRecord{name, {}};
    record->extension.DriverObject = driver;
    driver->Type = 4;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = &record->extension;
    driver->PlatformContext = record;
    driver->DriverName.Buffer = const_cast<PWSTR>(reinterpret_cast<const WCHAR*>(record->name.c_str()));
    driver->DriverName.Length = static_cast<USHORT>(record->name.size() * sizeof(WCHAR));
    driver->DriverName.MaximumLength = driver->DriverName.Length;
    return driver;
}

// Deletes the record with its name and extension. Devices not yet freed keep the counter alive
// through their own shared pointer. A null driver is ignored.
void DeleteDriverObject(PDRIVER_OBJECT driver)
{
    if (driver == nullptr) {
        return;
    }
    delete DriverRecordOf(driver);
    delete driver;
}

// The count drops only when a device's free callback runs, not at IoDeleteDevice, so it also
// counts deleted devices that something still references.
size_t LiveDeviceObjects(PDRIVER_OBJECT driver) { return DriverRecordOf(driver)->devices->load(); }

void SetDeviceNode(PDEVICE_OBJECT pdo, const DeviceNode& node)
{
    // Replaces any node set before. The device needs a DeviceRecord, which every device from
    // IoCreateDevice has.
    RecordOf(pdo)->node = std::make_unique<DeviceNode>(node);
}

const DeviceNode* GetDeviceNode(PDEVICE_OBJECT device)
{
    // Walks down the lower links and returns the first node found, so any device attached above a
    // physical device sees that device's node. Example: a function device attached to a physical
    // device that carries a node has no node of its own; its lower is the physical device, whose
    // node is returned.
    for (PDEVICE_OBJECT d = device; d != nullptr; d = RecordOf(d)->lower) {
        if (RecordOf(d)->node) {
            return RecordOf(d)->node.get();
        }
    }
    return nullptr;
}

PDEVICE_OBJECT GetLowerDevice(PDEVICE_OBJECT device) { return device != nullptr ? RecordOf(device)->lower : nullptr; }

}  // namespace platform

using namespace platform;
using namespace platform::detail;

// The name and exclusive arguments are ignored. The new device starts with one stack location and
// DO_DEVICE_INITIALIZING, and it goes to the front of its driver's device list.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING, ULONG DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN, PDEVICE_OBJECT* DeviceObject)
{
    if (DriverObject == nullptr || DeviceObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* device = new DEVICE_OBJECT{};
    device->Type = 3;
    device->Size = sizeof(DEVICE_OBJECT);
    device->DriverObject = DriverObject;
    device->DeviceType = DeviceType;
    device->Characteristics = DeviceCharacteristics;
    device->Flags = DO_DEVICE_INITIALIZING;
    device->StackSize = 1;
    if (DeviceExtensionSize > 0) {
        // The extension is 16-byte aligned and zeroed. With size 0, DeviceExtension stays null and
        // the free callback skips it.
        device->DeviceExtension = ::operator new(DeviceExtensionSize, std::align_val_t(16));
        std::memset(device->DeviceExtension, 0, DeviceExtensionSize);
    }
    device->PlatformContext = new DeviceRecord;
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
    std::shared_ptr<std::atomic<size_t>> devices = DriverRecordOf(DriverObject)->devices;
    ++*devices;
    // The callback holds its own copy of the counter pointer and lowers the count itself. It frees
    // the record before the device because RecordOf reads the device's PlatformContext.
    RegisterObject(device, ObjectKind::Device, 1, [device, DeviceExtensionSize, devices] {
        if (device->DeviceExtension != nullptr) {
            ForgetLocks(device->DeviceExtension, DeviceExtensionSize);
            ::operator delete(device->DeviceExtension, std::align_val_t(16));
        }
        delete RecordOf(device);
        delete device;
        --*devices;
    });
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    // The violation is reported, but the deletion goes on. ReferenceCount counts open handles here
    // (see OpenDeviceHandle), not object references.
    if (__atomic_load_n(&DeviceObject->ReferenceCount, __ATOMIC_SEQ_CST) != 0) {
        Violate(verifier::Violation::BadObject, "IoDeleteDevice", __builtin_return_address(0), 0,
                "a device deleted with handles still open on it");
    }
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    // Walking pointers to the links unlinks the list head and an inner entry the same way. A
    // device not in the list is left there untouched.
    for (PDEVICE_OBJECT* p = &driver->DeviceObject; *p != nullptr; p = &(*p)->NextDevice) {
        if (*p == DeviceObject) {
            *p = DeviceObject->NextDevice;
            break;
        }
    }
    DeviceObject->NextDevice = nullptr;
    // After this, ReferenceInterfaceDevice no longer returns this device for a new client file.
    // The memory goes only when the last reference is dropped.
    detail::ForgetPhysicalDevice(DeviceObject);
    ObDereferenceObject(DeviceObject);
}

std::mutex& detail::StackLock()
{
    // One lock covers every stack's AttachedDevice and lower links, and the remove-pending check
    // together with the handle opening. It is built on first use.
    static std::mutex lock;
    return lock;
}

// Attaches above the current top of TargetDevice's stack, not above TargetDevice itself, and
// returns that top, which is the device the caller sends requests to. StackSize grows by one per
// layer: physical device 1, function device 2, a filter above it 3.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    std::lock_guard<std::mutex> l(detail::StackLock());
    PDEVICE_OBJECT top = TargetDevice;
    while (top->AttachedDevice != nullptr) {
        top = top->AttachedDevice;
    }
    top->AttachedDevice = SourceDevice;
    RecordOf(SourceDevice)->lower = top;
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    return top;
}

// Clears both links between TargetDevice and the device directly above it. The detached device
// keeps its StackSize.
void IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    std::lock_guard<std::mutex> l(detail::StackLock());
    PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
    if (above != nullptr) {
        RecordOf(above)->lower = nullptr;
    }
    TargetDevice->AttachedDevice = nullptr;
}

// The caller owns the added reference on the returned top and drops it with ObDereferenceObject.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    std::lock_guard<std::mutex> l(detail::StackLock());
    PDEVICE_OBJECT top = DeviceObject;
    while (top->AttachedDevice != nullptr) {
        top = top->AttachedDevice;
    }
    ObReferenceObject(top);
    return top;
}

namespace {
constexpr ULONG kWorkItemTag = MakePoolTag('I', 'o', 'W', 'i');
}

// A work item bound to one device. queued is true from IoQueueWorkItem until its routine starts.
struct IO_WORKITEM {
    PDEVICE_OBJECT device;
    std::atomic<bool> queued{false};
};

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    auto* item = static_cast<IO_WORKITEM*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(IO_WORKITEM), kWorkItemTag));
    if (item == nullptr) {
        return nullptr;
    }
    // Pool memory holds no object yet. Placement new starts the atomic's lifetime, and
    // IoFreeWorkItem ends it before the memory goes back.
    new (item) IO_WORKITEM;
    item->device = DeviceObject;
    return item;
}

void IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    // Freeing a queued item is reported, and the item is still freed.
    if (IoWorkItem->queued.load()) {
        Violate(verifier::Violation::FreeOfActiveObject, "IoFreeWorkItem", __builtin_return_address(0), kWorkItemTag,
                "a work item freed while it is queued");
    }
    IoWorkItem->~IO_WORKITEM();
    ExFreePoolWithTag(IoWorkItem, kWorkItemTag);
}

void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE, PVOID Context)
{
    // queued clears before the routine runs, so the routine may free its own item. The device
    // reference spans the call, so a device deleted meanwhile stays in memory until the routine
    // returns. The queue type is ignored.
    IoWorkItem->queued.store(true);
    PDEVICE_OBJECT device = IoWorkItem->device;
    ObReferenceObject(device);
    QueueWork([IoWorkItem, WorkerRoutine, Context, device] {
        IoWorkItem->queued.store(false);
        WorkerRoutine(device, Context);
        ObDereferenceObject(device);
    });
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey)
{
    // Uses GetDeviceNode, so any device of a stack opens its physical device's keys.
    const DeviceNode* node = GetDeviceNode(DeviceObject);
    if (node == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::u16string profilePath;
    // The driver flag wins: with both PLUGPLAY_REGKEY_DRIVER and PLUGPLAY_REGKEY_CURRENT_HWPROFILE
    // set, the driver key is opened.
    const std::u16string* path =
        (DevInstKeyType & PLUGPLAY_REGKEY_DRIVER) != 0 ? &node->driverKeyPath : &node->deviceKeyPath;
    if ((DevInstKeyType & PLUGPLAY_REGKEY_CURRENT_HWPROFILE) != 0 && (DevInstKeyType & PLUGPLAY_REGKEY_DRIVER) == 0) {
        // The current hardware profile keeps its own key for the device, named by its instance path.
        profilePath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\"
                      u"CurrentControlSet\\Enum\\" +
                      node->instancePath;
        path = &profilePath;
    }
    // Lengths are in bytes, two per char16_t: a 40-character path gives Length and MaximumLength
    // 80.
    UNICODE_STRING name{static_cast<USHORT>(path->size() * 2), static_cast<USHORT>(path->size() * 2),
                        const_cast<PWSTR>(reinterpret_cast<const WCHAR*>(path->c_str()))};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    ULONG disposition;
    NTSTATUS status = ZwCreateKey(DeviceRegKey, DesiredAccess, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        // The keys of a device node always exist: the path to them is made on the first open.
        platform::detail::Hive().CreateKey(*path);
        // The second open's status is returned as it is, whether it succeeded or not.
        status = ZwCreateKey(DeviceRegKey, DesiredAccess, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
    }
    return status;
}
