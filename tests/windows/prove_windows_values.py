#!/usr/bin/env python3
"""The values check fails where it must: it is run on copies of the headers, each broken in one way, and each run
must fail with its own message.

Each case copies the platform headers and the driver's headers, changes them, builds our_values from the copy
when the change alters what it writes, and runs check_windows_values.py on the copy. A change that no longer
applies (the text it changes is gone) fails the proof too, so that it cannot pass by breaking nothing.

    prove_windows_values.py --source DIR --work DIR [--cxx COMPILER] [--our-values BIN]
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PLATFORM = "platform/include/platform"

# A value added to a platform header in each form a definition can take.
ADDED_FORMS = """
constexpr ULONG PROOF_CONSTEXPR = 1;
static const ULONG PROOF_STATIC_CONST = 2;
  #define PROOF_INDENTED_DEFINE 3
# define PROOF_SPACED_DEFINE 4
#define PROOF_FUNCTION_LIKE(x) ((x) + 5)
enum class PROOF_SCOPED : ULONG { PROOF_SCOPED_VALUE = 6 };
enum PROOF_TWO_WORD_BASE : unsigned int { PROOF_TWO_WORD_BASE_VALUE = 7 };
typedef struct { ULONG Value; } PROOF_TYPEDEF_STRUCT;
struct PROOF_FINAL final { ULONG Value; };
DEFINE_GUIDSTRUCT(PROOF_GUIDSTRUCT, 0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xA, 0xB);
static const GUID PROOF_STATIC_GUID = {0x1, 0x2, 0x3, {0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xA, 0xB}};
struct IProofPlatformInterface : public IUnknown {
    virtual NTSTATUS Proof() = 0;
};
"""
ADDED_NAMES = ["PROOF_CONSTEXPR", "PROOF_STATIC_CONST", "PROOF_INDENTED_DEFINE", "PROOF_SPACED_DEFINE",
               "PROOF_FUNCTION_LIKE", "PROOF_SCOPED::PROOF_SCOPED_VALUE", "PROOF_TWO_WORD_BASE_VALUE",
               "PROOF_TYPEDEF_STRUCT", "PROOF_FINAL", "PROOF_GUIDSTRUCT", "PROOF_STATIC_GUID",
               "IProofPlatformInterface"]


def swap_lines(text, first, second):
    lines = text.split("\n")
    a = [i for i, line in enumerate(lines) if re.search(first, line)]
    b = [i for i, line in enumerate(lines) if re.search(second, line)]
    if len(a) != 1 or len(b) != 1:
        raise ValueError(f"'{first}' and '{second}' must each match one line")
    lines[a[0]], lines[b[0]] = lines[b[0]], lines[a[0]]
    return "\n".join(lines)


def replace_once(old, new):
    def change(text):
        if len(re.findall(old, text)) != 1:
            raise ValueError(f"'{old}' must match once")
        return re.sub(old, new, text)
    return change


def append(addition):
    return lambda text: text + addition


# (name, {file: change}, whether our_values is built from the copy, messages the check must print)
CASES = [
    ("two methods swapped",
     {f"{PLATFORM}/portcls_wave.h": lambda t: swap_lines(t, r"virtual NTSTATUS SetState\(",
                                                         r"virtual NTSTATUS GetPosition\(")},
     True,
     ["the slot of IMiniportWaveCyclicStream::SetState differs from Windows'",
      "the slot of IMiniportWaveCyclicStream::GetPosition differs from Windows'"]),
    ("a field narrowed where no offset moves",
     {f"{PLATFORM}/ks.h": replace_once(r"\bDWORD Color;", "USHORT Color;")},
     True,
     ["sizeof(KSJACK_DESCRIPTION::Color) differs from Windows'"]),
    ("two bit fields swapped",
     {f"{PLATFORM}/io.h": lambda t: swap_lines(t, r"ULONG LockSupported : 1;", r"ULONG EjectSupported : 1;")},
     True,
     ["bit field DEVICE_CAPABILITIES::LockSupported differs from Windows'",
      "bit field DEVICE_CAPABILITIES::EjectSupported differs from Windows'"]),
    ("a method added at the end of a table",
     {f"{PLATFORM}/portcls_topology.h": replace_once(
         r"(virtual void PowerChangeNotify\(POWER_STATE PowerState\) = 0;)", r"\1\n    virtual void Proof() = 0;")},
     True,
     ["IPowerNotify declares Proof, which no W_METHOD or PUBLISHED_METHOD entry compares",
      "the number of IPowerNotify's methods differs from Windows'"]),
    ("a value added in each form",
     {f"{PLATFORM}/portcls_wave.h": append(ADDED_FORMS)},
     False,
     [f": {name} (" for name in ADDED_NAMES]),
    ("a COM interface added to the driver",
     {"driver/core/iproof_interface.h": lambda t: "#pragma once\n#include \"platform/com.h\"\n"
                                                  "struct IProofDriverInterface : IUnknown {\n"
                                                  "    virtual void Proof() = 0;\n};\n"},
     False,
     ["driver/core/iproof_interface.h: IProofDriverInterface is a COM interface of the driver that "
      "not_compared.txt does not list"]),
    ("the driver implementing an interface the stand-in declares in part",
     {"driver/core/proof_resources.h": lambda t: "#pragma once\n#include \"platform/portcls.h\"\n"
                                                 "class CProofResources : public IResourceList, public CUnknown {\n"
                                                 "public:\n    DECLARE_STD_UNKNOWN();\n"
                                                 "    ULONG NumberOfEntries() override;\n};\n"},
     False,
     ["driver/core/proof_resources.h: CProofResources implements IResourceList, whose table the stand-in declares "
      "only in part"]),
]


def copy_headers(source, target):
    shutil.copytree(os.path.join(source, "platform", "include"), os.path.join(target, "platform", "include"))
    only_headers = lambda folder, names: [n for n in names  # noqa: E731
                                          if os.path.isfile(os.path.join(folder, n)) and not n.endswith(".h")]
    shutil.copytree(os.path.join(source, "driver"), os.path.join(target, "driver"), ignore=only_headers)


def prove(case, args):
    name, changes, rebuild, expected = case
    work = os.path.join(args.work, re.sub(r"\W+", "_", name))
    shutil.rmtree(work, ignore_errors=True)
    copy = os.path.join(work, "source")
    copy_headers(args.source, copy)
    for file, change in changes.items():
        path = os.path.join(copy, file)
        text = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
        try:
            changed = change(text)
        except ValueError as error:
            return [f"{name}: the change to {file} no longer applies ({error})"]
        with open(path, "w", encoding="utf-8") as out:
            out.write(changed)
    our_values = args.our_values
    if rebuild or our_values is None:
        our_values = os.path.join(work, "our_values")
        build = subprocess.run([args.cxx, "-std=c++20", "-I", os.path.join(copy, "platform", "include"), "-I", HERE,
                                os.path.join(HERE, "our_values.cpp"), "-o", our_values],
                               capture_output=True, text=True)
        if build.returncode != 0:
            return [f"{name}: our_values does not build on the copy:\n{build.stderr}"]
    result = subprocess.run([sys.executable, os.path.join(HERE, "check_windows_values.py"), "--our-values",
                             our_values, "--source", copy, "--work", os.path.join(work, "check"), "--cxx", args.cxx],
                            capture_output=True, text=True)
    failures = []
    if result.returncode == 0:
        failures.append(f"{name}: the check passed")
    failures += [f"{name}: the check did not say \"{m}\"" for m in expected if m not in result.stdout]
    if failures:
        failures.append(f"{name}: the check printed:\n{result.stdout}{result.stderr}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--work", required=True, help="a folder for the copies")
    parser.add_argument("--cxx", default="c++", help="the C++ compiler")
    parser.add_argument("--our-values", help="our_values built from the source tree, for the cases that leave "
                                             "what it writes as it is")
    args = parser.parse_args()
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        results = list(pool.map(lambda case: prove(case, args), CASES))
    failed = 0
    for case, failures in zip(CASES, results):
        print(f"{case[0]}: {'the check fails as it must' if not failures else 'NOT PROVED'}")
        for failure in failures:
            print("  " + failure)
        failed += bool(failures)
    print(f"{len(CASES) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
