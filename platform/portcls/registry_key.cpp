// PcNewRegistryKey and the IRegistryKey object over a Zw key handle.
#include "../kernel/kernel_private.h"
#include "platform/portcls.h"

namespace {

constexpr ULONG kTag = MakePoolTag('P', 'c', 'R', 'k');

// Owns one Zw key handle from construction until the destructor closes it; each method passes that
// handle straight to the matching Zw routine and returns its status unchanged.
class CRegistryKey : public IRegistryKey, public CUnknown {
public:
    CRegistryKey(PUNKNOWN outer, HANDLE key) : CUnknown(outer), m_hKey(key) {}
    ~CRegistryKey() override
    {
        // Only a non-null handle is closed, so an object built without a key closes nothing.
        if (m_hKey != nullptr) {
            ZwClose(m_hKey);
        }
    }

    DECLARE_STD_UNKNOWN()

    NTSTATUS QueryKey(KEY_INFORMATION_CLASS cls, PVOID info, ULONG length, PULONG result) override
    {
        return ZwQueryKey(m_hKey, cls, info, length, result);
    }
    NTSTATUS EnumerateKey(ULONG index, KEY_INFORMATION_CLASS cls, PVOID info, ULONG length, PULONG result) override
    {
        return ZwEnumerateKey(m_hKey, index, cls, info, length, result);
    }
    NTSTATUS QueryValueKey(PUNICODE_STRING name, KEY_VALUE_INFORMATION_CLASS cls, PVOID info, ULONG length,
                           PULONG result) override
    {
        return ZwQueryValueKey(m_hKey, name, cls, info, length, result);
    }
    NTSTATUS EnumerateValueKey(ULONG index, KEY_VALUE_INFORMATION_CLASS cls, PVOID info, ULONG length,
                               PULONG result) override
    {
        return ZwEnumerateValueKey(m_hKey, index, cls, info, length, result);
    }
    NTSTATUS SetValueKey(PUNICODE_STRING name, ULONG type, PVOID data, ULONG size) override
    {
        // The title index argument of ZwSetValueKey is always passed as 0.
        return ZwSetValueKey(m_hKey, name, 0, type, data, size);
    }
    NTSTATUS QueryRegistryValues(RTL_QUERY_REGISTRY_TABLE*, PVOID) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS NewSubKey(IRegistryKey** sub, PUNKNOWN outer, ACCESS_MASK access, PUNICODE_STRING name, ULONG options,
                       PULONG disposition) override
    {
        OBJECT_ATTRIBUTES oa;
        // The subkey name is resolved relative to this key's handle, case-insensitively, and the
        // new handle is a kernel handle.
        InitializeObjectAttributes(&oa, name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, m_hKey, nullptr);
        HANDLE h = nullptr;
        NTSTATUS status = ZwCreateKey(&h, access, &oa, 0, nullptr, options, disposition);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // From here Wrap owns the new handle: it either stores it in a new key object or closes
        // it.
        return Wrap(sub, outer, h);
    }
    NTSTATUS DeleteKey() override { return ZwDeleteKey(m_hKey); }

    // Takes ownership of h in every case: if allocation fails it closes h, so the caller never has
    // to. On success the object's count goes from 0 to 1 through the non-delegating path, and that
    // reference is the one handed back in *out.
    static NTSTATUS Wrap(IRegistryKey** out, PUNKNOWN outer, HANDLE h)
    {
        auto* key = new (NonPagedPoolNx, kTag) CRegistryKey(outer, h);
        if (key == nullptr) {
            ZwClose(h);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        key->NonDelegatingAddRef();
        *out = key;
        return STATUS_SUCCESS;
    }

private:
    HANDLE m_hKey;
};

// Answers IRegistryKey with its own reference; any other identifier falls through to CUnknown,
// which answers only IUnknown.
NTSTATUS CRegistryKey::NonDelegatingQueryInterface(REFIID riid, PVOID* ppv)
{
    if (IsEqualGUID(riid, IID_IRegistryKey)) {
        *ppv = static_cast<IRegistryKey*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

}  // namespace

// Driver and device keys come from the device object through PnP, general keys from the caller's
// object attributes. CreateOptions and Disposition are used only for general keys, and any other
// key type answers STATUS_NOT_IMPLEMENTED.
NTSTATUS PcNewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                          ACCESS_MASK DesiredAccess, PVOID DeviceObject, PVOID, POBJECT_ATTRIBUTES ObjectAttributes,
                          ULONG CreateOptions, PULONG Disposition)
{
    if (OutRegistryKey == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    HANDLE h = nullptr;
    NTSTATUS status;
    switch (RegistryKeyType) {
    case DriverRegistryKey:
    case DeviceRegistryKey:
        if (DeviceObject == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        // DriverRegistryKey selects PLUGPLAY_REGKEY_DRIVER; DeviceRegistryKey selects
        // PLUGPLAY_REGKEY_DEVICE.
        status = IoOpenDeviceRegistryKey(static_cast<PDEVICE_OBJECT>(DeviceObject),
                                         RegistryKeyType == DriverRegistryKey ? PLUGPLAY_REGKEY_DRIVER
                                                                              : PLUGPLAY_REGKEY_DEVICE,
                                         DesiredAccess, &h);
        break;
    case GeneralRegistryKey:
        if (ObjectAttributes == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        status = ZwCreateKey(&h, DesiredAccess, ObjectAttributes, 0, nullptr, CreateOptions, Disposition);
        break;
    default:
        return STATUS_NOT_IMPLEMENTED;
    }
    // A failed open leaves no handle to close and leaves *OutRegistryKey untouched.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return CRegistryKey::Wrap(OutRegistryKey, OuterUnknown, h);
}
