#!/usr/bin/env python3
"""Reads the benchmarks' JSON output (one file per bench program) and prints one table of every figure beside its
reference and their ratio; writes the same rows as a JSON array so that two runs can be compared.

usage: bench_table.py <folder of bench_*.json> <out.json>
"""
import json
import os
import sys

# Each row: (name, program, benchmark, reference benchmark or a fixed reference, what is measured, better, goal).
# Measured is "time" (CPU time per iteration, in ns) or the name of a counter; a fixed reference is a number in the
# same unit as the figure (a budget or a required rate).
FORMATS = [(ch, bits) for ch in (2, 8) for bits in (16, 24, 32)]
ROWS = []
for ch, bits in FORMATS:
    ROWS.append((f"chain conversions, {ch} ch, {bits} bit (time vs memcpy of the same bytes)", "bench_chain_conversions",
                 f"BM_ChainConversions/{ch}/{bits // 8}", f"BM_CopyReference/{ch}/{bits // 8}", "time", "lower",
                 6.0 if bits == 24 else 4.0))
for ch, bits in FORMATS:
    ROWS.append((f"processing pass, {ch} ch, {bits} bit (time vs memcpy of the same bytes)", "bench_processing_chain",
                 f"BM_ProcessBuffer/{ch}/{bits}", f"BM_CopyReference/{ch}/{bits}", "time", "lower",
                 6.0 if bits == 24 else 4.0))
for ch in (2, 8):
    for link in (0, 1):
        ROWS.append((f"peak limiter, {ch} ch, {'linked' if link else 'unlinked'} (time vs memcpy)", "bench_peak_limiter",
                     f"BM_PeakLimiter/{ch}/{link}", f"BM_CopyReference/{ch}", "time", "lower", None))
ROWS += [
    ("render road, 48 kHz 24-bit stereo (audio s per CPU s vs the bus alone with its transfers, 5 ms x 3)",
     "bench_usb10_render", "BM_WaveRenderRoad/10/manual_time", "BM_BusAlone/10/5/3/manual_time", "audio_s_per_cpu_s",
     "higher", 0.5),
    ("render road, 48 kHz 24-bit stereo (audio s per CPU s vs the bus alone with 10 ms x 10 transfers)",
     "bench_usb10_render", "BM_WaveRenderRoad/10/manual_time", "BM_BusAlone/10/10/10/manual_time",
     "audio_s_per_cpu_s", "higher", None),
    ("1.0 render stream alone, 10 ms x 10 (audio s per CPU s vs the bus alone with the same transfers)",
     "bench_usb10_render", "BM_Usb10RenderStream/10/manual_time", "BM_BusAlone/10/10/10/manual_time",
     "audio_s_per_cpu_s", "higher", None),
    ("2.0 render road with feedback, 96 kHz 24-bit stereo (audio s per CPU s vs the bus alone)", "bench_usb20_render",
     "BM_Usb20WaveRenderRoad/10/manual_time", "BM_Usb20BusAlone/10/manual_time", "audio_s_per_cpu_s", "higher", None),
    ("one completed transfer at DISPATCH_LEVEL, 8 ch 48 kHz 24 bit 5 ms (ns vs a 20 us budget)", "bench_usb10_render",
     "BM_CompletedTransfer/iterations:3/manual_time", 20000.0, "dispatch_ns", "lower", 1.0),
    ("device start, plug to the last filter, default headset (CPU ns vs a 1 ms budget)", "bench_device_start",
     "BM_DeviceStart/one_processor:1/process_time", 1000000.0, "time", "lower", 1.0),
    ("device start as above, threads spread over idle processors (CPU ns vs a 1 ms budget)", "bench_device_start",
     "BM_DeviceStart/one_processor:0/process_time", 1000000.0, "time", "lower", None),
    ("headphone virtualiser at 48 kHz (x real time vs 300x)", "bench_vhp_virtualiser",
     "BM_VhpVirtualiser/48000", 300.0, "x_realtime", "higher", 1.0),
    ("headphone virtualiser at 48 kHz (x real time vs FFTW partitioned convolution)", "bench_vhp_virtualiser",
     "BM_VhpVirtualiser/48000", "BM_FftwPartitionedReference", "x_realtime", "higher", 1.0 / 1.5),
]
for bench, what in (("BM_AsioRenderPeriod", "render ring copies"), ("BM_AsioCapturePeriod", "capture ring copies"),
                    ("BM_AsioReceiverPeriod", "the receiver's render and finished-transfer messages")):
    ROWS.append((f"ASIO buffer period, 8 ch 48 kHz 24 bit 20 ms: {what} (time vs memcpy of the same bytes)",
                 "bench_asio_ring", bench, "BM_MemcpyPeriod", "time", "lower", None))
# Gaps of a minute's streaming with 1 % failed packets and a stall every 3 s (figures as they are: reference 1).
for device in ("headset", "uac2_dac"):
    for counter, what in (("render_gaps", "render gaps (count)"), ("render_gap_ms", "render gaps (ms in all)"),
                          ("render_longest_gap_ms", "longest render gap (ms)"),
                          ("capture_gaps", "capture gaps (count)"), ("capture_gap_ms", "capture gaps (ms in all)"),
                          ("capture_longest_gap_ms", "longest capture gap (ms)"), ("recoveries", "recoveries")):
        ROWS.append((f"stream faults, {device}, 60 s: {what}", "bench_stream_faults",
                     f"BM_StreamFaults/{device}/iterations:1", 1.0, counter, "lower", None))
for order in range(8, 13):
    ROWS.append((f"kit FFT, N = {1 << order} (transforms/s vs FFTW)", "bench_kit_fft", f"BM_KitFFT/{order}",
                 f"BM_FftwReference/{order}", "transforms/s", "higher", None))

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(folder):
    runs = {}
    for entry in sorted(os.listdir(folder)):
        if not entry.endswith(".json"):
            continue
        with open(os.path.join(folder, entry)) as f:
            try:
                data = json.load(f)
            except json.JSONDecodeError:
                continue
        runs[entry[:-5]] = {b["name"]: b for b in data.get("benchmarks", []) if b.get("run_type", "iteration") == "iteration"}
    return runs


def figure(bench, measured):
    if measured == "time":
        return bench["cpu_time"] * TO_NS[bench.get("time_unit", "ns")], "ns"
    return bench[measured], measured


def main():
    folder, out = sys.argv[1], sys.argv[2]
    runs = load(folder)
    rows = []
    for name, program, bench, ref, measured, better, goal in ROWS:
        benches = runs.get(program, {})
        if bench not in benches or (isinstance(ref, str) and ref not in benches):
            continue
        value, unit = figure(benches[bench], measured)
        reference = ref if not isinstance(ref, str) else figure(benches[ref], measured)[0]
        ratio = value / reference if reference else None
        rows.append({"name": name, "value": value, "reference": reference, "unit": unit, "ratio": ratio,
                     "better": better, "goal": goal})
    os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
    with open(out, "w") as f:
        json.dump(rows, f, indent=1)
    width = max((len(r["name"]) for r in rows), default=10)
    print()
    print(f"{'figure':<{width}}  {'value':>12}  {'reference':>12}  {'unit':<18} {'ratio':>8}  {'goal':>10}  met")
    for r in rows:
        goal = r["goal"]
        if goal is None:
            goal_text, met = "-", ""
        else:
            goal_text = ("<= " if r["better"] == "lower" else ">= ") + f"{goal:.3g}"
            ok = r["ratio"] <= goal if r["better"] == "lower" else r["ratio"] >= goal
            met = "yes" if ok else "NO"
        print(f"{r['name']:<{width}}  {r['value']:>12.4g}  {r['reference']:>12.4g}  {r['unit']:<18} "
              f"{r['ratio']:>8.3g}  {goal_text:>10}  {met}")
    print(f"\n{len(rows)} figures written to {out}")


if __name__ == "__main__":
    main()
