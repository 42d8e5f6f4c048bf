#!/usr/bin/env python3
"""Links the firmware library into the image for the chip and checks it.

  * No object of the firmware may carry constructors (.init_array, .ctors):
    firmware globals are constant-initialised, so nothing runs before the
    kernel does and nothing depends on the order of static initialisers.
  * Every object is linked (whole archive): every symbol must resolve, except
    the platform entry points listed (as regular expressions) in the allowed
    file; the memory regions of the linker script must hold the image.
  * The size of every section is written to the report and printed, and so
    is the use of the external-RAM window (the RAM region between the MMU
    tables and the heap: code run from RAM, data and zeroed data), in bytes
    and per cent of the window, with its largest objects: whatever the window
    holds, the heap does not get.

  link_firmware.py --cxx <compiler> --flags "<flags>" --include <dir>
                   --script <firmware.ld.in> --allowed <list> --archive <lib.a>
                   --objdump <objdump> --size <size> --output <image.elf>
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


ARGS_OUTPUT = []


def main():
    p = argparse.ArgumentParser()
    for name in ("cxx", "flags", "include", "script", "allowed", "archive", "objdump", "size", "output"):
        p.add_argument("--" + name, required=True)
    # Libraries the firmware calls (lwIP): only what it uses is linked.
    p.add_argument("--library", action="append", default=[])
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
    window = window_report(sizes.stdout, a.output + ".map", nm if nm != a.size else None, a.output)
    with open(a.output + ".sizes.txt", "w") as f:
        f.write(sizes.stdout)
        f.write("\n".join(window) + "\n")
    usage = [l for l in link.stdout.splitlines() if re.match(r"^\s*(Memory region|\S+:\s+\d)", l)]
    print("\n".join(usage))
    for line in sizes.stdout.splitlines():
        fields = line.split()
        if len(fields) == 3 and not fields[0].startswith(".debug") and fields[0].startswith("."):
            print(f"  {fields[0]:<12} {int(fields[1], 16):>8} bytes at {fields[2]}")
    print("\n".join(window))
    return 0


if __name__ == "__main__":
    status = main()
    if status != 0:
        # No image is left behind to look up to date on the next build.
        for leftover in (ARGS_OUTPUT[0],) if ARGS_OUTPUT else ():
            if os.path.exists(leftover):
                os.remove(leftover)
    sys.exit(status)
