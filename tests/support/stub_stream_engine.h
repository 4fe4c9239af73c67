// The inert part of every stream engine stand-in: the processing lists run over nothing, power changes and
// callback removals are taken, Init succeeds. A stand-in derives from it beside CUnknown and writes what its
// tests look at: the engine's endpoint, names, formats, units and subdevice.
#pragma once

#include "stream/istream_engine.h"

struct StubStreamEngine : public IStreamEngine {
    void UnregisterCallback(PVOID) override {}
    NTSTATUS NotifyPowerState(ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS ProcessBuffer(PUCHAR, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS ProcessBufferUnlocked(PUCHAR, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS RunListA(PUCHAR, ULONG, USHORT) override { return STATUS_SUCCESS; }
    NTSTATUS RunListBPcm(PUCHAR, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS RunListBPlanar(ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS RunListCPcm(PUCHAR, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS RunListCPlanar(ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS Init(ULONG) override { return STATUS_SUCCESS; }
};
