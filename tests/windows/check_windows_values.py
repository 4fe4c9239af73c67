#!/usr/bin/env python3
"""The stand-in's values against Windows' own.

Runs our_values to write the stand-in's values and layouts as a header, then compiles windows_values.c with
mingw-w64's cross compilers against mingw-w64's headers in three views: the kernel (x86_64), a 64-bit process
(x86_64) and a 32-bit process (i686). A value that differs fails the compilation, which names it. Before that it
makes sure every name the platform headers define is either compared (an entry of a .def list) or listed in
not_compared.txt with its reason, so that a value added later cannot escape the comparison.

    check_windows_values.py --our-values BIN --source DIR --work DIR
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
COMPILERS = {"x86_64": "x86_64-w64-mingw32-gcc", "i686": "i686-w64-mingw32-gcc"}
VIEWS = [
    ("kernel, x86_64", "x86_64", []),
    ("64-bit process, x86_64", "x86_64", ["-DWINDOWS_PROCESS_VIEW"]),
    ("32-bit process, i686", "i686", ["-DWINDOWS_PROCESS_VIEW"]),
]
ENTRY = re.compile(r"^\s*(W_\w+|P_\w+|P32_\w+|PUBLISHED_\w+)\(\s*(\w+)", re.M)


def platform_names(include_dir):
    """Every GUID, value macro, enum constant, constexpr value and record a platform header defines."""
    names = {}
    for file in sorted(os.listdir(include_dir)):
        if not file.endswith(".h") or file.startswith("kit"):
            continue
        text = open(os.path.join(include_dir, file), encoding="utf-8").read()
        text = re.sub(r"//[^\n]*", "", text)
        found = []
        found += re.findall(r"^\s*DEFINE_GUID\(\s*(\w+)", text, re.M)
        for name, params in re.findall(r"^#define\s+(\w+)(\([^)]*\))?", text, re.M):
            if not params:
                found.append(name)
        text = re.sub(r"^#(?:\\\n|[^\n])*", "", text, flags=re.M)
        for block in re.findall(r"\benum\s+\w*\s*(?::\s*\w+\s*)?\{([^}]*)\}", text):
            found += [c.split("=")[0].strip() for c in block.split(",") if c.strip()]
        found += re.findall(r"\binline\s+constexpr\s+\w+\s+(\w+)\s*=", text)
        found += re.findall(r"^(?:struct|union|class)\s+(?:alignas\(\d+\)\s+)?(\w+)\s*(?::[^{;]*)?\{", text, re.M)
        for name in found:
            names.setdefault(name, file)
    return names


def listed_names():
    compared = {}
    for file in ("kernel_values.def", "process_values.def", "published_values.def"):
        text = re.sub(r"//[^\n]*", "", open(os.path.join(HERE, file), encoding="utf-8").read())
        for kind, name in ENTRY.findall(text):
            compared.setdefault(name, []).append(kind)
    exempt = {}
    for line in open(os.path.join(HERE, "not_compared.txt"), encoding="utf-8"):
        line = line.split("#", 1)[0].strip()
        if line:
            name, _, reason = line.partition(" ")
            exempt[name] = reason.strip()
    return compared, exempt


def check_names(include_dir):
    names = platform_names(include_dir)
    compared, exempt = listed_names()
    failures = []
    for name, file in sorted(names.items()):
        if name not in compared and name not in exempt:
            failures.append(f"platform/{file}: {name} is neither compared (a .def list) nor in not_compared.txt")
    for name in sorted(exempt):
        if name not in names:
            failures.append(f"not_compared.txt: {name} is defined by no platform header any more")
    for name in sorted(set(compared) & set(exempt)):
        failures.append(f"{name} is both compared and in not_compared.txt")
    return names, compared, exempt, failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--our-values", required=True, help="the our_values program")
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--work", required=True, help="a folder for the generated header")
    args = parser.parse_args()

    names, compared, exempt, failures = check_names(os.path.join(args.source, "platform", "include", "platform"))
    for failure in failures:
        print(failure)

    os.makedirs(args.work, exist_ok=True)
    header = os.path.join(args.work, "our_values.h")
    if subprocess.run([args.our_values, header]).returncode != 0:
        print("our_values failed")
        return 1

    ddk = None
    for arch, compiler in COMPILERS.items():
        if shutil.which(compiler) is None:
            print(f"{compiler} is missing: scripts/install-deps.sh installs it")
            return 1
    # The DDK headers include one another by their bare names.
    sysroot = subprocess.run([COMPILERS["x86_64"], "-print-sysroot"], capture_output=True, text=True).stdout.strip()
    for base in (sysroot, "/usr/x86_64-w64-mingw32", "/usr/share/mingw-w64"):
        if base and os.path.isdir(os.path.join(base, "include", "ddk")):
            ddk = os.path.join(base, "include", "ddk")
            break
    if ddk is None:
        print("mingw-w64's DDK headers (include/ddk) are missing: scripts/install-deps.sh installs them")
        return 1

    failed_views = 0
    for view, arch, flags in VIEWS:
        command = [COMPILERS[arch], "-std=gnu11", "-O2", "-S", "-o", os.devnull, "-fmax-errors=0",
                   "-I", os.path.join(HERE, "include"), "-I", args.work, "-I", HERE, "-idirafter", ddk] + flags
        command.append(os.path.join(HERE, "windows_values.c"))
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            failed_views += 1
            differing = sorted(set(re.findall(r"error: (?:static assertion failed: \"|call to .* attribute error: )"
                                              r"([^\"\n]*differs from Windows[^\"\n]*)", result.stderr)))
            print(f"{view}: {len(differing)} value(s) differ from Windows'")
            for line in differing:
                print("  " + line.replace("\\'", "'"))
            if not differing:
                print(result.stderr)
        else:
            print(f"{view}: every value as Windows has it")

    counts = {"kernel": 0, "process": 0, "published": 0}
    for name, kinds in compared.items():
        for kind in kinds:
            counts["published" if kind.startswith("PUBLISHED") else "process" if kind.startswith("P") else
                   "kernel"] += 1
    print(f"{len(names)} names in the platform headers: {len(names) - len(exempt)} compared, {len(exempt)} not "
          f"(not_compared.txt); entries: {counts['kernel']} kernel, {counts['process']} process (x86_64 and i686), "
          f"{counts['published']} against published values")
    return 1 if failures or failed_views else 0


if __name__ == "__main__":
    sys.exit(main())
