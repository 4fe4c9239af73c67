// Kernel callback objects.
#include <algorithm>
#include <map>

#include "kernel_private.h"

using namespace platform::detail;

struct CALLBACK_REGISTRATION;

// A callback object keeps its registrations in the order they were made, and ExNotifyCallback
// calls them in that order.
struct CALLBACK_OBJECT {
    std::u16string name;
    // When false, ExRegisterCallback refuses any new registration while one remains and returns
    // null instead.
    bool allowMultiple = true;
    std::vector<CALLBACK_REGISTRATION*> registrations;
};

// The pointer returned by ExRegisterCallback is this record. Each record holds one reference on
// its object, which ExUnregisterCallback drops after deleting it.
struct CALLBACK_REGISTRATION {
    CALLBACK_OBJECT* object;
    PCALLBACK_FUNCTION function;
    PVOID context;
    LONG busy = 0;          // invocations running
    // Set under g_lock by ExUnregisterCallback. From then on, the notification that brings busy to
    // zero sets idle.
    bool unregistering = false;
    KEVENT idle;            // set when busy drops to zero while unregistering
};

namespace {

std::mutex g_lock;  // guards names, registration lists and busy counts
// Keys are upper-cased names, so a lookup ignores ASCII case. An entry leaves only through the
// deletion callback, and only while it still maps to that object.
std::map<std::u16string, CALLBACK_OBJECT*> g_named;

// Folds only a to z, for example "Cb" to "CB". Every other character is kept as it is.
std::u16string Upper(const std::u16string& s)
{
    std::u16string u = s;
    for (auto& c : u) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - 32);
        }
    }
    return u;
}

}  // namespace

NTSTATUS ExCreateCallback(PCALLBACK_OBJECT* CallbackObject, POBJECT_ATTRIBUTES ObjectAttributes, BOOLEAN Create,
                          BOOLEAN AllowMultipleCallbacks)
{
    std::u16string name;
    if (ObjectAttributes != nullptr && ObjectAttributes->ObjectName != nullptr &&
        ObjectAttributes->ObjectName->Buffer != nullptr) {
        // Length counts bytes, so 10 bytes give 5 characters. The buffer is not read past Length,
        // so it needs no terminator.
        name.assign(ObjectAttributes->ObjectName->Buffer, ObjectAttributes->ObjectName->Length / sizeof(WCHAR));
    }
    std::lock_guard<std::mutex> g(g_lock);
    if (!name.empty()) {
        // Opening an existing name adds a reference and returns that object, whatever Create and
        // AllowMultipleCallbacks say.
        auto it = g_named.find(Upper(name));
        if (it != g_named.end()) {
            ObReferenceObject(it->second);
            *CallbackObject = it->second;
            return STATUS_SUCCESS;
        }
    }
    // This is reached for an unnamed object, or for a name not yet present.
    if (!Create) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto* object = new CALLBACK_OBJECT;
    object->name = name;
    object->allowMultiple = AllowMultipleCallbacks != FALSE;
    std::u16string key = Upper(name);
    // The callback takes g_lock itself, so the last dereference must happen while g_lock is not
    // held.
    RegisterObject(object, ObjectKind::Callback, 1, [object, key] {
        std::lock_guard<std::mutex> g2(g_lock);
        if (!key.empty()) {
            auto it = g_named.find(key);
            if (it != g_named.end() && it->second == object) {
                g_named.erase(it);
            }
        }
        // Registrations left here would point at freed memory, so they are reported before the
        // delete.
        if (!object->registrations.empty()) {
            Violate(platform::verifier::Violation::BadObject, "ObDereferenceObject", nullptr, 0,
                    "a callback object deleted with registrations left");
        }
        delete object;
    });
    if (!key.empty()) {
        g_named[key] = object;
    }
    *CallbackObject = object;
    return STATUS_SUCCESS;
}

PVOID ExRegisterCallback(PCALLBACK_OBJECT CallbackObject, PCALLBACK_FUNCTION CallbackFunction,
                         PVOID CallbackContext)
{
    std::lock_guard<std::mutex> g(g_lock);
    // An object made without AllowMultipleCallbacks takes at most one registration at a time.
    if (!CallbackObject->allowMultiple && !CallbackObject->registrations.empty()) {
        return nullptr;
    }
    // busy starts at 0 and unregistering at false, from the member initializers.
    auto* r = new CALLBACK_REGISTRATION{CallbackObject, CallbackFunction, CallbackContext};
    KeInitializeEvent(&r->idle, NotificationEvent, FALSE);
    CallbackObject->registrations.push_back(r);
    // This reference keeps the object alive for as long as the registration exists.
    ObReferenceObject(CallbackObject);
    return r;
}

void ExUnregisterCallback(PVOID CallbackRegistration)
{
    auto* r = static_cast<CALLBACK_REGISTRATION*>(CallbackRegistration);
    CALLBACK_OBJECT* object = r->object;
    bool wait;
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto& list = object->registrations;
        // Removing the record first keeps every later notification from copying it. Notifications
        // that already copied it have raised busy.
        list.erase(std::remove(list.begin(), list.end(), r), list.end());
        r->unregistering = true;
        // busy changes only under g_lock. Either this read sees calls in flight, and the last of
        // them will set idle, or none can start.
        wait = r->busy > 0;
    }
    if (wait) {
        // idle is a notification event, so a KeSetEvent that comes before this wait still lets it
        // return at once.
        KeWaitForSingleObject(&r->idle, Executive, KernelMode, FALSE, nullptr);
    }
    delete r;
    // Dropped after g_lock is released, because the deletion callback locks g_lock.
    ObDereferenceObject(object);
}

void ExNotifyCallback(PVOID CallbackObject, PVOID Argument1, PVOID Argument2)
{
    auto* object = static_cast<CALLBACK_OBJECT*>(CallbackObject);
    // The streams notify once per transfer: the usual handful of registrations is copied without allocating.
    constexpr size_t kInlineRegistrations = 8;
    CALLBACK_REGISTRATION* inlineSnapshot[kInlineRegistrations];
    std::vector<CALLBACK_REGISTRATION*> overflow;
    // With up to 8 registrations, they are copied into the stack array. With 10, the vector is
    // copied and its data used instead.
    CALLBACK_REGISTRATION** snapshot = inlineSnapshot;
    size_t count = 0;
    {
        std::lock_guard<std::mutex> g(g_lock);
        count = object->registrations.size();
        if (count > kInlineRegistrations) {
            overflow = object->registrations;
            snapshot = overflow.data();
        } else {
            std::copy(object->registrations.begin(), object->registrations.end(), inlineSnapshot);
        }
        for (size_t i = 0; i < count; ++i) {
            // Raising busy under the lock pins each copied record: ExUnregisterCallback then waits
            // instead of deleting it.
            snapshot[i]->busy++;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        CALLBACK_REGISTRATION* r = snapshot[i];
        // The function is called without g_lock. A registration removed after the snapshot was
        // taken is still called in this pass.
        r->function(r->context, Argument1, Argument2);
        bool signal;
        {
            std::lock_guard<std::mutex> g(g_lock);
            // Only the call that brings busy to zero after unregistering began signals the waiter.
            signal = --r->busy == 0 && r->unregistering;
        }
        if (signal) {
            KeSetEvent(&r->idle, 0, FALSE);
        }
    }
}
