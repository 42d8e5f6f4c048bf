#!/usr/bin/env python3
"""Links the firmware library into the image for the chip and checks it.

  * No object of the firmware may carry constructors (.init_array, .ctors):
    firmware globals are constant-initialised, so nothing runs before the
    kernel does and nothing depends on the order of static initialisers.
  * Every object is linked (whole archive): every symbol must resolve, except
    the platform entry points listed (as regular expressions) in the allowed
    file; the memory regions of the linker script must hold the image.
  * Every symbol the required file lists must be defined in the image (the
    entry points of the codec libraries, which are linked only where the
    firmware calls them), except those of libraries named absent.
  * The size of every section is written to the report and printed, and so
    are the flash and RAM each library costs (text, data and bss of what the
    image took from it), and the use of the external-RAM window (the RAM region between the MMU
    tables and the heap: code run from RAM, data and zeroed data), in bytes
    and per cent of the window, with its largest objects: whatever the window
    holds, the heap does not get.

  link_firmware.py --cxx <compiler> --flags "<flags>" --include <dir>
                   --script <firmware.ld.in> --allowed <list> --archive <lib.a>
                   --objdump <objdump> --size <size> --output <image.elf>
                   [--library <lib.a> ...] [--require <list> [--absent <library> ...]]
"""
import argparse
import os
import re
import shlex
import subprocess
import sys

UNDEFINED = re.compile(r"undefined reference to `([^']+)'")
INTEGER_SUFFIX = re.compile(r"\b(0[xX][0-9A-Fa-f]+|[0-9]+)[uU][lL]{0,2}\b")


def run(command):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def objects_with_constructors(objdump, archive):
    """Members of the archive with a constructor section."""
    listing = run([objdump, "-h", archive])
    if listing.returncode != 0:
        sys.exit(f"link_firmware: {objdump} -h failed:\n{listing.stdout}")
    found, member = [], None
    for line in listing.stdout.splitlines():
        header = re.match(r"^(\S+):\s+file format", line)
        if header:
            member = header.group(1)
            continue
        fields = line.split()
        if len(fields) > 1 and fields[0].isdigit() and re.fullmatch(r"\.(init_array|ctors)(\..*)?", fields[1]):
            found.append((member, fields[1]))
    return found


def linker_script(cxx, include, source, output):
    """The linker script with hal_chip.h's values, without C integer suffixes."""
    pre = subprocess.run([cxx, "-E", "-P", "-x", "c", "-I", include, source], capture_output=True, text=True)
    if pre.returncode != 0:
        sys.exit(f"link_firmware: preprocessing {source} failed:\n{pre.stderr}")
    with open(output, "w") as f:
        f.write(INTEGER_SUFFIX.sub(r"\1", pre.stdout))


def allowed_patterns(path):
    patterns = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                patterns.append(re.compile(line))
    return patterns


def memory_regions(map_file):
    """{name: (origin, length)} from the link map's memory configuration."""
    regions, inside = {}, False
    with open(map_file) as f:
        for line in f:
            if line.startswith("Memory Configuration"):
                inside = True
                continue
            if inside and line.startswith("Linker script"):
                break
            fields = line.split()
            if inside and len(fields) >= 3 and fields[1].startswith("0x"):
                regions[fields[0]] = (int(fields[1], 16), int(fields[2], 16))
    return regions


def window_report(sizes_text, map_file, nm, image, region="RAM", largest=8):
    """Lines telling the use of the external-RAM window and its largest objects."""
    regions = memory_regions(map_file)
    if region not in regions:
        return [f"link_firmware: no {region} region in {map_file}"]
    origin, length = regions[region]
    end = origin + length
    sections, used = [], 0
    for line in sizes_text.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[0].startswith(".") and fields[2].startswith("0x"):
            size, addr = int(fields[1], 16), int(fields[2], 16)
            if size and origin <= addr < end:
                sections.append(f"{fields[0]} {size}")
                used += size
    lines = [f"External-RAM window: {used} of {length} bytes ({100.0 * used / length:.1f} %) used by "
             + ", ".join(sections) + f"; {length - used} bytes left"]
    symbols = run([nm, "-S", "--size-sort", "-C", image]) if nm else None
    objects = []
    if symbols is not None and symbols.returncode == 0:
        for line in symbols.stdout.splitlines():
            fields = line.split(None, 3)
            if len(fields) == 4 and fields[2] in "bBdD" and origin <= int(fields[0], 16) < end:
                objects.append((int(fields[1], 16), fields[3]))
    if objects:
        lines.append("  largest objects in the window:")
        for size, name in sorted(objects, reverse=True)[:largest]:
            lines.append(f"    {size:>8} bytes ({100.0 * size / length:4.1f} %) {name}")
    return lines


# Where each output section lives: flash only (code and constants), RAM with
# a copy in flash (initialised), RAM only (zeroed).
# (The unwinding index is left out: the linker merges its entries, a few
# bytes remain.)
SECTION_KIND = {".text": "text", ".ARM.extab": "text", ".init_array": "text",
                ".ramtext": "data", ".data": "data", ".bss": "bss"}
INPUT_SECTION = re.compile(r"^ (\S+)?\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)\s+(\S.*)$")


def library_of(path):
    """libfoo.a for a member of an archive, the file's name otherwise."""
    m = re.match(r"^(.*?)\(([^()]*)\)$", path.strip())
    return os.path.basename(m.group(1) if m else path.strip())


def library_sizes(map_file):
    """{library: {"text", "data", "bss"}} in bytes, from the link map's input sections."""
    sizes, inside, output, pending = {}, False, None, None
    with open(map_file) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("Linker script and memory map"):
                inside = True
                continue
            if not inside or not line:
                continue
            if not line[0].isspace():
                output, pending = line.split()[0], None
                continue
            m = INPUT_SECTION.match(line)
            if m is None:
                fields = line.split()
                pending = fields[0] if len(fields) == 1 and line.startswith(" ") and not line.startswith("  ") else None
                continue
            name = m.group(1) or pending
            pending = None
            kind = SECTION_KIND.get(output)
            if kind is None or name is None or name.startswith("*"):
                continue
            entry = sizes.setdefault(library_of(m.group(4)), {"text": 0, "data": 0, "bss": 0})
            entry[kind] += int(m.group(3), 16)
    return sizes


def library_report(map_file, absent):
    """Lines telling the flash and RAM that each library costs."""
    sizes = library_sizes(map_file)
    lines = ["Flash and RAM by library (text: code and constants, in flash; data: initialised RAM, and its copy "
             "in flash; bss: zeroed RAM; bytes before the linker merges equal strings):",
             f"  {'library':<28} {'text':>9} {'data':>8} {'bss':>8} {'flash':>9} {'RAM':>8}"]
    total = {"text": 0, "data": 0, "bss": 0}
    for name, entry in sorted(sizes.items(), key=lambda item: -sum(item[1].values())):
        if not any(entry.values()):
            continue
        for kind in total:
            total[kind] += entry[kind]
        lines.append(f"  {name:<28} {entry['text']:>9} {entry['data']:>8} {entry['bss']:>8} "
                     f"{entry['text'] + entry['data']:>9} {entry['data'] + entry['bss']:>8}")
    lines.append(f"  {'(all)':<28} {total['text']:>9} {total['data']:>8} {total['bss']:>8} "
                 f"{total['text'] + total['data']:>9} {total['data'] + total['bss']:>8}")
    for name in absent:
        lines.append(f"  {name}: absent from this image (its sources could not be had for the build)")
    return lines


def required_symbols(path):
    """[(library, pattern)] from the required file: `<library> <symbol pattern>` per line."""
    required = []
    with open(path) as f:
        for line in f:
            fields = line.split("#", 1)[0].split()
            if len(fields) == 2:
                required.append((fields[0], re.compile(fields[1])))
            elif fields:
                sys.exit(f"link_firmware: {path}: '{line.strip()}' is not '<library> <symbol>'")
    return required


def missing_symbols(nm, image, required, absent):
    """The required symbols (of libraries not absent) that the image does not define."""
    listing = run([nm, "--defined-only", image])
    if listing.returncode != 0:
        sys.exit(f"link_firmware: {nm} {image} failed:\n{listing.stdout}")
    defined = {line.split()[-1] for line in listing.stdout.splitlines() if len(line.split()) >= 3}
    return [(library, pattern.pattern) for library, pattern in required
            if library not in absent and not any(pattern.fullmatch(name) for name in defined)]


ARGS_OUTPUT = []


def main():
    p = argparse.ArgumentParser()
    for name in ("cxx", "flags", "include", "script", "allowed", "archive", "objdump", "size", "output"):
        p.add_argument("--" + name, required=True)
    # Libraries the firmware calls (lwIP): only what it uses is linked.
    p.add_argument("--library", action="append", default=[])
    # Symbols the image must define, and the libraries whose are not looked for.
    p.add_argument("--require")
    p.add_argument("--absent", action="append", default=[])
    a = p.parse_args()
    ARGS_OUTPUT.append(a.output)
    flags = shlex.split(a.flags)

    constructors = objects_with_constructors(a.objdump, a.archive)
    if constructors:
        for member, section in constructors:
            print(f"link_firmware: {member} has {section}: a firmware global needs a constructor", file=sys.stderr)
        print("link_firmware: firmware globals must be constant-initialised (constexpr/constinit, plain data)",
              file=sys.stderr)
        return 1

    script = a.output + ".ld"
    linker_script(a.cxx, a.include, a.script, script)
    link = run([a.cxx, *flags, "-nostartfiles", "-T", script, "-Wl,--whole-archive", a.archive,
                "-Wl,--no-whole-archive", *a.library, "-Wl,--warn-unresolved-symbols", "-Wl,--no-demangle",
                "-Wl,--print-memory-usage", "-Wl,-Map=" + a.output + ".map", "-o", a.output])
    if link.returncode != 0:
        print(link.stdout, file=sys.stderr)
        return 1

    allowed = allowed_patterns(a.allowed)
    refused = {}
    for line in link.stdout.splitlines():
        m = UNDEFINED.search(line)
        if m and not any(pattern.fullmatch(m.group(1)) for pattern in allowed):
            refused.setdefault(m.group(1), line.strip())
    if refused:
        for name, where in sorted(refused.items()):
            print(f"link_firmware: unresolved {name}: {where}", file=sys.stderr)
        print(f"link_firmware: symbols other than the platform entry points of {a.allowed} must resolve",
              file=sys.stderr)
        return 1

    sizes = run([a.size, "-A", "-x", a.output])
    nm = re.sub(r"size$", "nm", a.size)
    if a.require:
        missing = missing_symbols(nm, a.output, required_symbols(a.require), a.absent)
        for library, symbol in missing:
            print(f"link_firmware: the image lacks {symbol} of {library}: its wrapper is not linked", file=sys.stderr)
        if missing:
            print(f"link_firmware: every library of {a.require} must be linked in (none replaced by a stub)",
                  file=sys.stderr)
            return 1
    window = window_report(sizes.stdout, a.output + ".map", nm if nm != a.size else None, a.output)
    libraries = library_report(a.output + ".map", a.absent)
    with open(a.output + ".sizes.txt", "w") as f:
        f.write(sizes.stdout)
        f.write("\n".join(window) + "\n")
        f.write("\n".join(libraries) + "\n")
    usage = [l for l in link.stdout.splitlines() if re.match(r"^\s*(Memory region|\S+:\s+\d)", l)]
    print("\n".join(usage))
    for line in sizes.stdout.splitlines():
        fields = line.split()
        if len(fields) == 3 and not fields[0].startswith(".debug") and fields[0].startswith("."):
            print(f"  {fields[0]:<12} {int(fields[1], 16):>8} bytes at {fields[2]}")
    print("\n".join(window))
    print("\n".join(libraries))
    return 0


if __name__ == "__main__":
    status = main()
    if status != 0:
        # No image is left behind to look up to date on the next build.
        for leftover in (ARGS_OUTPUT[0],) if ARGS_OUTPUT else ():
            if os.path.exists(leftover):
                os.remove(leftover)
    sys.exit(status)
