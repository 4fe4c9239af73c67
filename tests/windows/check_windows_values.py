#!/usr/bin/env python3
"""The stand-in's values against Windows' own.

Runs our_values to write the stand-in's values, record layouts and method tables as a header, then compiles
windows_values.c with mingw-w64's cross compilers against mingw-w64's headers in three views: the kernel (x86_64), a
64-bit process (x86_64) and a 32-bit process (i686). A value that differs fails the compilation, which names it.

Before that it makes sure that nothing the platform headers define escapes the comparison. The names come from
the compiler, not from the headers' text: the preprocessor's list of macros (object-like and function-like) and
castxml's view of the declarations (the compiler's own parser), which gives every variable, enumerator, record,
record field and COM interface however it was written. Each name is either compared (an entry of a .def list) or
listed in not_compared.txt with its reason. The same is asked of every field of a compared record and of every COM
interface, the stand-in's and the driver's: a compared interface lists each of its methods, and the driver's own
interfaces are listed as such.

    check_windows_values.py --our-values BIN --source DIR --work DIR [--cxx COMPILER]
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
COMPILERS = {"x86_64": "x86_64-w64-mingw32-gcc", "i686": "i686-w64-mingw32-gcc"}
VIEWS = [
    ("kernel, x86_64", "x86_64", []),
    ("64-bit process, x86_64", "x86_64", ["-DWINDOWS_PROCESS_VIEW"]),
    ("32-bit process, i686", "i686", ["-DWINDOWS_PROCESS_VIEW"]),
]
DEF_FILES = ("kernel_values.def", "process_values.def", "published_values.def")
# The entries of the .def lists: which argument names what the entry compares.
NAME_ENTRIES = {"W_GUID", "W_GUID_AS", "W_GUID_INIT", "W_NUM", "W_NUM_AS", "W_EXPR", "P_GUID", "P_NUM",
                "P32_NUM_AS", "PUBLISHED_GUID", "PUBLISHED_NUM"}
SIZE_ENTRIES = {"W_SIZE", "P_SIZE", "PUBLISHED_SIZE"}
FIELD_ENTRIES = {"W_FIELD": 2, "W_FIELD_AS": 2, "P_FIELD": 2, "PUBLISHED_FIELD": 2, "W_BITS": 1, "PUBLISHED_BITS": 1}
METHOD_ENTRIES = {"W_METHOD", "PUBLISHED_METHOD"}
TABLE_ENTRIES = {"W_VTBL", "W_VTBL_LEADING", "PUBLISHED_VTBL"}
ROOT_INTERFACES = ("IUnknown", "INonDelegatingUnknown")
RECORDS = ("Struct", "Class", "Union")
PARALLEL = 3


def platform_headers(include_dir):
    """The headers whose names are compared: the signal kit's (kit*.h) and the simulated machine's side (host/)
    are not Windows' and are left out."""
    return [f for f in sorted(os.listdir(include_dir)) if f.endswith(".h") and not f.startswith("kit")]


def write_unit(path, includes):
    with open(path, "w", encoding="utf-8") as out:
        out.write("".join(f'#include "{name}"\n' for name in includes))


def run(command):
    return subprocess.run(command, capture_output=True, text=True)


def macros(cxx, include_root, unit, headers):
    """Every macro a compared platform header defines, from the preprocessor's own list (-dD keeps each #define
    where it stands, after the line marker of its file)."""
    result = run([cxx, "-std=c++20", "-E", "-dD", "-I", include_root, unit])
    if result.returncode != 0:
        raise RuntimeError(f"the preprocessor failed on the platform headers:\n{result.stderr}")
    names, current = {}, None
    for line in result.stdout.splitlines():
        # A line marker's file name is a C string: a double quote or a backslash in it (in the clone's path) comes
        # escaped.
        marker = re.match(r'# \d+ "((?:[^"\\]|\\.)*)"', line)
        if marker:
            current = re.sub(r"\\(.)", r"\1", marker.group(1))
            continue
        define = re.match(r"#define (\w+)(\()?", line)
        if define and current and os.path.realpath(current) in headers:
            kind = "function-like macro" if define.group(2) else "macro"
            names.setdefault(define.group(1), (os.path.basename(current), kind))
    return names


class Declarations:
    """castxml's view of one translation unit."""

    def __init__(self, path, root_dir):
        root = ElementTree.parse(path).getroot()
        self.by_id = {e.get("id"): e for e in root}
        self.files = {}
        for f in root.iter("File"):
            name = f.get("name")
            self.files[f.get("id")] = os.path.realpath(name if os.path.isabs(name) else os.path.join(root_dir, name))
        self.elements = list(root)
        # An unnamed record or enumeration takes the name of the typedef that names it.
        self.typedef_names = {}
        for e in root.iter("Typedef"):
            target = self.resolve(e.get("type"))
            if target is not None and target.tag in RECORDS + ("Enumeration",) and not target.get("name"):
                self.typedef_names.setdefault(target.get("id"), e.get("name"))

    def resolve(self, type_id):
        e = self.by_id.get(type_id)
        while e is not None and e.tag in ("ElaboratedType", "CvQualifiedType"):
            e = self.by_id.get(e.get("type"))
        return e

    def file_of(self, e):
        return self.files.get(e.get("file"), "")

    def name_of(self, e):
        return e.get("name") or self.typedef_names.get(e.get("id"), "")

    def scope_of(self, e):
        """The qualified name of the scope e is declared in ('' at namespace scope ::), or None inside a
        function."""
        context = self.by_id.get(e.get("context"))
        parts = []
        while context is not None and context.get("name") != "::":
            if context.tag not in RECORDS + ("Namespace", "Enumeration"):
                return None
            parts.append(self.name_of(context) or "(unnamed)")
            context = self.by_id.get(context.get("context"))
        return "::".join(reversed(parts))

    def qualified(self, e):
        scope = self.scope_of(e)
        return f"{scope}::{self.name_of(e)}" if scope else self.name_of(e)

    def members(self, e):
        return [self.by_id[m] for m in e.get("members", "").split() if m in self.by_id]

    def fields(self, record):
        """The fields of a record by name, those of its unnamed members taken in as its own."""
        found = []
        for m in self.members(record):
            if m.tag != "Field":
                continue
            if m.get("name"):
                found.append(m.get("name"))
            else:
                inner = self.resolve(m.get("type"))
                if inner is not None and inner.tag in RECORDS:
                    found += self.fields(inner)
        return found

    def bases(self, record):
        return [self.resolve(b.get("type")) for b in record.iter("Base")]

    def ancestors(self, record):
        found = set()
        for b in self.bases(record):
            if b is not None:
                found |= {self.qualified(b)} | self.ancestors(b)
        return found

    def derives_from_root(self, record):
        return bool(({self.qualified(record)} | self.ancestors(record)) & set(ROOT_INTERFACES))

    def is_interface(self, record):
        """A COM interface: it is or derives from IUnknown (or is the non-delegating unknown) through one line of
        interfaces, and declares no data and only pure virtual methods."""
        if record.get("incomplete") or not self.derives_from_root(record):
            return False
        bases = self.bases(record)
        if len(bases) > 1 or not all(b is not None and self.is_interface(b) for b in bases):
            return False
        for m in self.members(record):
            if m.get("artificial"):
                continue
            if m.tag == "Field" or (m.tag in ("Method", "OperatorMethod") and not m.get("pure_virtual")):
                return False
        return True

    def methods(self, record):
        """The interface's methods in the order the compiler lays out its table: its base's, then its own."""
        bases = self.bases(record)
        listed = self.methods(bases[0]) if bases else []
        for m in self.members(record):
            if m.tag == "Destructor" and m.get("virtual"):
                listed.append("~" + self.name_of(record))
            elif m.tag in ("Method", "OperatorMethod") and m.get("virtual") and m.get("name") not in listed:
                listed.append(m.get("name"))
        return listed


def castxml(cxx, include_dirs, unit, output):
    command = ["castxml", "--castxml-output=1", "--castxml-cc-gnu", cxx, "-std=c++20",
               "-Wno-unknown-warning-option", "-o", output, unit]
    for d in include_dirs:
        command[-1:-1] = ["-I", d]
    result = run(command)
    if result.returncode != 0:
        raise RuntimeError(f"castxml failed on {unit}:\n{result.stderr}")
    return output


def platform_names(decls, headers, rel):
    """Variables, enumerators, records (with their fields) and COM interfaces of the compared platform headers."""
    names, records, interfaces = {}, {}, {}
    for e in decls.elements:
        if decls.file_of(e) not in headers:
            continue
        scope = decls.scope_of(e)
        if scope is None:
            continue
        where = rel(decls.file_of(e))
        if e.tag == "Variable":
            names.setdefault(decls.qualified(e), (where, "variable"))
        elif e.tag == "Enumeration":
            # A scoped enumeration's values are named through it; an unscoped one's through its scope.
            prefix = decls.qualified(e) if e.get("scoped") else scope
            for value in e.iter("EnumValue"):
                name = f"{prefix}::{value.get('name')}" if prefix else value.get("name")
                names.setdefault(name, (where, "enumerator"))
        elif e.tag in RECORDS and decls.name_of(e) and not e.get("incomplete"):
            name = decls.qualified(e)
            if decls.is_interface(e):
                interfaces[name] = (where, decls.methods(e))
                names.setdefault(name, (where, "COM interface: W_VTBL and a W_METHOD for each method compare it"))
            else:
                names.setdefault(name, (where, "record"))
            records[name] = decls.fields(e)
    return names, records, interfaces


def driver_records(decls, driver_dir, rel):
    """The driver's COM interfaces, and for each interface its classes derive from, the classes."""
    interfaces, implementing = {}, {}
    for e in decls.elements:
        path = decls.file_of(e)
        if e.tag not in RECORDS or not path.startswith(driver_dir + os.sep) or not decls.name_of(e) or \
                decls.scope_of(e) is None or e.get("incomplete"):
            continue
        if decls.is_interface(e):
            interfaces[decls.qualified(e)] = (rel(path), [])
        for ancestor in decls.ancestors(e):
            implementing.setdefault(ancestor, set()).add(f"{rel(path)}: {decls.qualified(e)}")
    return interfaces, implementing


def entries(path):
    """The entries of a .def list: (kind, arguments), arguments split at the top level's commas."""
    text = re.sub(r"//[^\n]*", "", open(path, encoding="utf-8").read())
    found, i = [], 0
    entry = re.compile(r"^\s*([A-Z][A-Z0-9_]*)\(", re.M)
    while True:
        match = entry.search(text, i)
        if match is None:
            break
        depth, start, args = 1, match.end(), []
        i = start
        while depth:
            c = text[i]
            if c in "([{":
                depth += 1
            elif c in ")]}":
                depth -= 1
            elif c == "," and depth == 1:
                args.append(text[start:i].strip())
                start = i + 1
            i += 1
        args.append(text[start:i - 1].strip())
        found.append((match.group(1), [" ".join(a.split()) for a in args]))
    return found


def listed_names():
    compared, fields, methods, tables, unknown = {}, set(), {}, {}, []
    for file in DEF_FILES:
        for kind, args in entries(os.path.join(HERE, file)):
            if kind in NAME_ENTRIES or kind in SIZE_ENTRIES:
                compared.setdefault(args[0], []).append(kind)
            elif kind in FIELD_ENTRIES:
                compared.setdefault(args[0], []).append(kind)
                fields.add((args[0], re.split(r"[.\[]", args[FIELD_ENTRIES[kind]])[0]))
            elif kind in METHOD_ENTRIES:
                methods.setdefault(args[0], []).append(args[1])
            elif kind in TABLE_ENTRIES:
                tables.setdefault(args[0], []).append(kind)
                compared.setdefault(args[0], []).append(kind)
            else:
                unknown.append(f"{file}: {kind} is no kind of entry this check knows")
    exempt = {}
    for line in open(os.path.join(HERE, "not_compared.txt"), encoding="utf-8"):
        line = line.split("#", 1)[0].strip()
        if line:
            name, _, reason = line.partition(" ")
            exempt[name] = reason.strip()
    return compared, fields, methods, tables, exempt, unknown


def scan(source, cxx, work):
    """Every name the platform headers define and every COM interface the stand-in or the driver declares."""
    include_root = os.path.realpath(os.path.join(source, "platform", "include"))
    include_dir = os.path.join(include_root, "platform")
    driver_dir = os.path.realpath(os.path.join(source, "driver"))
    rel = lambda path: os.path.relpath(path, os.path.realpath(source))  # noqa: E731

    headers = {os.path.join(include_dir, h) for h in platform_headers(include_dir)}
    platform_unit = os.path.join(work, "platform_names.cpp")
    # Each header by its name below the include folder, as the driver's are below theirs: an #include names no
    # part of where the clone lies, which may hold a double quote.
    write_unit(platform_unit, sorted(os.path.relpath(h, include_root) for h in headers))
    # The driver's headers, one translation unit for each of its folders (two folders may define the same
    # constant for their own files).
    groups = {}
    for folder, _, files in os.walk(driver_dir):
        for f in files:
            if f.endswith(".h"):
                top = os.path.relpath(folder, driver_dir).split(os.sep)[0]
                groups.setdefault(top, []).append(os.path.relpath(os.path.join(folder, f), driver_dir))
    jobs = []
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        jobs.append(pool.submit(castxml, cxx, [include_root], platform_unit,
                                os.path.join(work, "platform_names.xml")))
        for top, group in sorted(groups.items()):
            unit = os.path.join(work, f"driver_{top.replace('.', 'top')}.cpp")
            write_unit(unit, sorted(group))
            jobs.append(pool.submit(castxml, cxx, [include_root, driver_dir], unit, unit[:-4] + ".xml"))
        macro_job = pool.submit(macros, cxx, include_root, platform_unit, headers)
        outputs = [job.result() for job in jobs]
        names = {n: (f"platform/include/platform/{file}", kind) for n, (file, kind) in macro_job.result().items()}

    decls = Declarations(outputs[0], work)
    declared, records, interfaces = platform_names(decls, headers, rel)
    for name, where in declared.items():
        names.setdefault(name, where)
    drivers, implementing = {}, {}
    for output in outputs[1:]:
        found, derived = driver_records(Declarations(output, work), driver_dir, rel)
        drivers.update(found)
        for ancestor, classes in derived.items():
            implementing.setdefault(ancestor, set()).update(classes)
    return names, records, interfaces, drivers, implementing


def check_names(names, records, interfaces, drivers, implementing):
    compared, fields, methods, tables, exempt, failures = listed_names()
    for name, (where, kind) in sorted(names.items()):
        if name not in compared and name not in exempt:
            failures.append(f"{where}: {name} ({kind}) is neither compared (a .def list) nor in not_compared.txt")
    # Every field of a record whose size is compared.
    sized = {n for n, kinds in compared.items() if set(kinds) & SIZE_ENTRIES}
    field_names = set()
    for record in sorted(sized & set(records)):
        for field in records[record]:
            field_names.add(f"{record}::{field}")
            if (record, field) not in fields and f"{record}::{field}" not in exempt:
                failures.append(f"{names[record][0]}: the field {record}::{field} is neither compared (a field or "
                                f"bit field entry) nor in not_compared.txt")
    # Every method of a compared interface, and the driver's interfaces.
    for name, (where, declared) in sorted(interfaces.items()):
        if name not in tables:
            continue
        if len(tables[name]) != 1:
            failures.append(f"{name}: give its method table one of W_VTBL, W_VTBL_LEADING, PUBLISHED_VTBL")
        listed = methods.get(name, [])
        missing = [m for m in declared if m not in listed]
        extra = [m for m in listed if m not in declared]
        if missing:
            failures.append(f"{where}: {name} declares {', '.join(missing)}, which no W_METHOD or "
                            f"PUBLISHED_METHOD entry compares with Windows' method table")
        if extra:
            failures.append(f"{name}: the .def lists methods {', '.join(extra)}, which it does not declare")
        if "W_VTBL_LEADING" in tables[name]:
            for driver_class in sorted(implementing.get(name, [])):
                failures.append(f"{driver_class} implements {name}, whose table the stand-in declares only in "
                                f"part (W_VTBL_LEADING): Windows would call the methods it leaves out")
    for name in sorted(set(tables) - set(interfaces)):
        failures.append(f"{name} has a method table entry but is no COM interface of the platform headers")
    for name, (where, _) in sorted(drivers.items()):
        if name not in exempt:
            failures.append(f"{where}: {name} is a COM interface of the driver that not_compared.txt does not "
                            f"list as the driver's own")
        names.setdefault(name, (where, "the driver's interface"))
    for name in sorted(exempt):
        if name not in names and name not in field_names:
            failures.append(f"not_compared.txt: {name} is defined by no platform header (nor a driver interface) "
                            f"any more")
    for name in sorted(set(compared) & set(exempt)):
        failures.append(f"{name} is both compared and in not_compared.txt")
    for name in sorted(n for n, reason in exempt.items() if not reason):
        failures.append(f"not_compared.txt: {name} is listed without its reason")
    return compared, exempt, failures


def compile_view(view, arch, flags, work, ddk):
    command = [COMPILERS[arch], "-std=gnu11", "-O2", "-S", "-o", os.devnull, "-fmax-errors=0",
               "-I", os.path.join(HERE, "include"), "-I", work, "-I", HERE, "-idirafter", ddk] + flags
    command.append(os.path.join(HERE, "windows_values.c"))
    return view, run(command)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--our-values", required=True, help="the our_values program")
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--work", required=True, help="a folder for the generated files")
    parser.add_argument("--cxx", default="c++", help="the C++ compiler the stand-in is built with")
    args = parser.parse_args()

    for tool in list(COMPILERS.values()) + ["castxml"]:
        if shutil.which(tool) is None:
            print(f"{tool} is missing: scripts/install-deps.sh installs it")
            return 1
    # The DDK headers include one another by their bare names.
    ddk = None
    sysroot = run([COMPILERS["x86_64"], "-print-sysroot"]).stdout.strip()
    for base in (sysroot, "/usr/x86_64-w64-mingw32", "/usr/share/mingw-w64"):
        if base and os.path.isdir(os.path.join(base, "include", "ddk")):
            ddk = os.path.join(base, "include", "ddk")
            break
    if ddk is None:
        print("mingw-w64's DDK headers (include/ddk) are missing: scripts/install-deps.sh installs them")
        return 1

    os.makedirs(args.work, exist_ok=True)
    try:
        names, records, interfaces, drivers, implementing = scan(args.source, args.cxx, os.path.abspath(args.work))
    except RuntimeError as error:
        print(error)
        return 1
    compared, exempt, failures = check_names(names, records, interfaces, drivers, implementing)
    for failure in failures:
        print(failure)

    header = os.path.join(args.work, "our_values.h")
    if subprocess.run([args.our_values, header]).returncode != 0:
        print("our_values failed")
        return 1

    failed_views = 0
    with concurrent.futures.ThreadPoolExecutor(len(VIEWS)) as pool:
        results = list(pool.map(lambda v: compile_view(*v, args.work, ddk), VIEWS))
    for view, result in results:
        if result.returncode != 0:
            failed_views += 1
            differing = sorted(set(re.findall(r"error: (?:static assertion failed: \"|call to .* attribute error: )"
                                              r"([^\"\n]*differs from Windows[^\"\n]*)", result.stderr)))
            print(f"{view}: {len(differing)} value(s) differ from Windows'")
            for line in differing:
                print("  " + line.replace("\\'", "'"))
            others = sorted(set(re.findall(r"error: (?!static assertion failed|call to .* attribute error)(.*)",
                                           result.stderr)))
            for line in others:
                print("  " + line)
            if not differing and not others:
                print(result.stderr)
        else:
            print(f"{view}: every value as Windows has it")

    platform = [n for n in names if n not in drivers]
    print(f"{len(platform)} names in the platform headers: {sum(n in compared for n in platform)} compared, "
          f"{sum(n in exempt for n in platform)} in not_compared.txt; "
          f"{sum(n in compared for n in interfaces)} of their {len(interfaces)} COM interfaces compared method by "
          f"method; the driver's {len(drivers)} COM interfaces its own")
    return 1 if failures or failed_views else 0


if __name__ == "__main__":
    sys.exit(main())
