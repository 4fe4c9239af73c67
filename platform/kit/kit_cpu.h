// What the processor offers beyond the SSE2 that every x86-64 processor has, asked once; the kit's operations
// with wider forms choose between them with it.
#pragma once

inline bool KitCpuHasAvx()
{
    static const bool has = __builtin_cpu_supports("avx");
    return has;
}

inline bool KitCpuHasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
