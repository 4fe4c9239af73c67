// CHal7242: the HAL of devices built on the 7242 chip, a USB Audio Class 1.0 chip with one fixed descriptor
// layout. It keeps shadows of the chip's six registers and writes them through HID output reports, applies the
// device rules and the "Settings" switches by rewriting the configuration descriptor before parsing, builds the
// chip's own entities and render stream, and on one product polls the headphone jack every 50 ms.
#pragma once

#include "chips/7242/feature_units_7242.h"
#include "chips/7242/switches_7242.h"
#include "core/mutex_lock.h"
#include "hal/hal_uac10.h"
#include "platform/sync.h"

class CJackNotify7242;

inline constexpr ULONG CHIP_7242_REGISTERS = 6;
// Flags of a register shadow.
inline constexpr UCHAR CHIP_REGISTER_DIRTY = 0x1;      // cleared by every successful write
inline constexpr UCHAR CHIP_REGISTER_AT_START = 0x2;   // written by InitHardware
// The chip answers that mark the chip revision the device rules look for.
inline constexpr UCHAR CHIP_7242_ANSWER_D = 0x9F;
inline constexpr UCHAR CHIP_7242_ANSWER_B = 0x03;
inline constexpr LONG JACK_POLL_SAMPLES = 30;
inline constexpr LONG JACK_POLL_PERIOD_MS = 50;

struct ChipRegister7242 {
    USHORT Value;
    UCHAR Flags;
};

class CHal7242 : public CHalUAC10 {
public:
    CHal7242(PUNKNOWN outer, USHORT idVendor, USHORT idProduct);
    ~CHal7242() override;

    // IUacHal
    NTSTATUS NameStreams(ULONG terminalId) override;
    NTSTATUS ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length) override;
    NTSTATUS ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                      PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG length) override;
    NTSTATUS InitHardware() override;

    // IAudioHal
    NTSTATUS InitFromDescriptors() override;
    NTSTATUS Start() override;
    NTSTATUS Stop() override;

    NTSTATUS BuildEntity(UCHAR subtype, const UCHAR* descriptor) override;
    NTSTATUS NewStreamEngine(BOOLEAN capture, UCHAR interfaceNumber, ULONG terminalNode,
                             CUsbAudioStream** stream) override;

    NTSTATUS RewriteControlDescriptor(PUSB_CONFIGURATION_DESCRIPTOR configuration);
    // Merges value into the register's shadow under mask and sends the register to the chip; the shadow takes
    // the value only when the chip did. Writes from any thread are serialised.
    NTSTATUS WriteChipRegister(ULONG index, USHORT value, USHORT mask);

    const ChipRegister7242& ChipRegister(ULONG index) const { return m_ChipRegister[index]; }
    BYTE Switch(ULONG index) const { return m_Switches[index]; }
    BOOLEAN IsJackPollRunning() const { return m_bJackPollRunning; }
    LONG JackState() const { return ReadLongAcquire(&m_lJackState); }

private:
    void LoadRegisterPresets();
    // Sends the whole register and takes it into the shadow when the chip did; under m_RegisterLock.
    NTSTATUS SendChipRegister(ULONG index, USHORT value);
    // The two chip answers (wIndex 9, then 8); the second one's failure is returned.
    NTSTATUS ReadChipAnswers(IUsbDevice* usb, UCHAR* d, UCHAR* b);
    void ReadSwitches();
    void ApplyDeviceRules(UCHAR d, UCHAR b);
    // Every render engine: its streaming terminal on its path, the jack follower on the polling product and the
    // channel swap of the eight-channel layout.
    NTSTATUS CompleteRenderEngines();
    static void JackPollThreadEntry(PVOID context);
    void JackPollThread();
    // One HID input report; the jack sample is 1 while bit 4 of its first byte is clear.
    NTSTATUS ReadJackSample(IUsbDevice* usb, PURB urb, UCHAR* report, UCHAR* sample);
    void SetJackState(LONG state, BYTE forcedMute);

    ChipRegister7242 m_ChipRegister[CHIP_7242_REGISTERS];  // under m_RegisterLock
    CKMutexLock m_RegisterLock;
    Switches7242 m_Switches;
    BYTE m_bJackPollEnabled;
    BYTE m_bJackPollRunning;
    KTIMER m_JackPollTimer;
    KEVENT m_StopEvent;
    KEVENT m_ThreadExitEvent;
    PKTHREAD m_pJackPollThread;
    CJackNotify7242* m_pJackNotify;     // one reference
    CFeatureUnit7242HpSense* m_pHpSense;  // borrowed from the unit list; NULL when the switches removed unit 11
    volatile LONG m_lJackState;  // written by the poll thread (interlocked), read from any
};

NTSTATUS CreateHal7242(PUNKNOWN* unknown, PUNKNOWN outer, USHORT idVendor, USHORT idProduct);

// The chip HAL behind the HAL pointer the HAL hands its own entities.
inline CHal7242* Hal7242From(IAudioHal* hal)
{
    return hal != nullptr ? static_cast<CHal7242*>(static_cast<CHalUAC10*>(static_cast<CAudioHal*>(hal))) : nullptr;
}
