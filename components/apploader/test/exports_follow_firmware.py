#!/usr/bin/env python3
"""The export table towards the application image holds exactly the listed
functions that the firmware defines: none that the firmware has is left out,
none that it lacks is put in, and C library functions are always there.

    exports_follow_firmware.py LIST TABLE.cpp NM LIB.a...

The firmware's definitions are read here with nm, apart from the generator,
and compared with the generated table the firmware is built with."""
import re
import subprocess
import sys

C_LIBRARY = {'malloc', 'free', 'calloc', 'realloc', 'memalign'}


def listed(path):
    names = []
    with open(path, encoding='ascii') as f:
        for line in f:
            name = line.split('#', 1)[0].strip()
            if name:
                names.append(name)
    return names


def defined(nm, libraries):
    names = set()
    for library in libraries:
        out = subprocess.run([nm, '--defined-only', '-g', library], capture_output=True, text=True, check=True)
        for line in out.stdout.splitlines():
            fields = line.split()
            if len(fields) == 3 and fields[1] in 'TWVDBR':
                names.add(fields[2])
    return names


def in_table(path):
    with open(path, encoding='ascii') as f:
        return set(re.findall(r'\(uintptr_t\)&(\w+)\}', f.read()))


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    names = listed(sys.argv[1])
    table = in_table(sys.argv[2])
    have = defined(sys.argv[3], sys.argv[4:]) | C_LIBRARY
    left_out = sorted(n for n in names if n in have and n not in table)
    made_up = sorted(n for n in table if n not in have or n not in names)
    for n in left_out:
        print(f'FAIL {n}: the firmware defines it, the export table leaves it out')
    for n in made_up:
        print(f'FAIL {n}: in the export table, but not a listed function the firmware defines')
    exported = len([n for n in names if n in table])
    print(f'{exported} of {len(names)} listed functions exported')
    if left_out or made_up or exported == 0:
        return 1
    print('PASS exports')
    return 0


if __name__ == '__main__':
    sys.exit(main())
