/* Stands before mingw-w64's guiddef.h: every GUID a Windows header defines, with DEFINE_GUID or with
 * DEFINE_GUIDSTRUCT and its STATIC_ list, becomes eight typedef'd char arrays whose sizes less one are the GUID's
 * 16-bit pieces, REF_<name>_D1H ... _B67. Sizes are integer constant expressions, so a C static assertion can read
 * them, and a typedef may be repeated with the same type, so a GUID two headers define stays legal (and one they
 * define differently fails). The Windows-side check (windows_values.c) reads them. */
#include_next <guiddef.h>

#undef DEFINE_GUID
#define DEFINE_GUID(n, ...) WINDOWS_GUID_TYPES(n, __VA_ARGS__)
#ifndef DEFINE_GUIDEX
#define DEFINE_GUIDEX(n) WINDOWS_GUID_TYPES_OF(n, STATIC_##n)
#define WINDOWS_GUID_TYPES_OF(n, ...) WINDOWS_GUID_TYPES(n, __VA_ARGS__)
#endif
#ifndef WINDOWS_GUID_TYPES
#define WINDOWS_GUID_TYPES(n, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                                        \
    typedef char REF_##n##_D1H[(((l) >> 16) & 0xFFFF) + 1];                                                     \
    typedef char REF_##n##_D1L[((l) & 0xFFFF) + 1];                                                             \
    typedef char REF_##n##_D2[((w1) & 0xFFFF) + 1];                                                             \
    typedef char REF_##n##_D3[((w2) & 0xFFFF) + 1];                                                             \
    typedef char REF_##n##_B01[(((b1) & 0xFF) << 8 | ((b2) & 0xFF)) + 1];                                       \
    typedef char REF_##n##_B23[(((b3) & 0xFF) << 8 | ((b4) & 0xFF)) + 1];                                       \
    typedef char REF_##n##_B45[(((b5) & 0xFF) << 8 | ((b6) & 0xFF)) + 1];                                       \
    typedef char REF_##n##_B67[(((b7) & 0xFF) << 8 | ((b8) & 0xFF)) + 1]
#endif
