#!/usr/bin/env python3
"""The layer check on small made-up trees: what it finds, allows and refuses."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check_layers.py')

LAYERS = 'low: kernel\nmid: driver/*\nhigh: app app/*\n'


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, 'w') as f:
        f.write(text)


def make_tree(root, kernel_source):
    for component, name in (('kernel', 'osi_kernel'), ('driver/uart', 'drv_uart'), ('app', 'app'),
                            ('app/sub', 'app_sub')):
        write(root, 'components/%s/CMakeLists.txt' % component, 'fw_component(%s)\n' % name)
    write(root, 'components/kernel/include/osi_api.h', '')
    write(root, 'components/driver/uart/include/drv_uart.h', '#include "osi_api.h"\n')
    write(root, 'components/app/include/app.h', '#include "drv_uart.h"\nvoid app_hook(void);\nextern int app_level;\n')
    write(root, 'components/app/sub/include/app_sub.h', '#include "app.h"\n')
    write(root, 'components/kernel/src/thread.cpp', kernel_source)
    # Tests link everything: their includes are not edges.
    write(root, 'components/kernel/test/thread_test.cpp', '#include "app.h"\n')
    write(root, 'layers.txt', LAYERS)


def run(root, allowed, *extra):
    write(root, 'allowed.txt', allowed)
    result = subprocess.run([sys.executable, CHECK, '--root', root, '--layers', os.path.join(root, 'layers.txt'),
                             '--allowed', os.path.join(root, 'allowed.txt')] + list(extra),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    return result.returncode, result.stdout


class LayerCheck(unittest.TestCase):
    def test_cases(self):
        upward = '#include "osi_api.h"\n#include <stdio.h>\n#include "drv_uart.h"\n'
        edge = 'components/kernel/src/thread.cpp -> drv_uart.h'
        cases = [
            # (kernel source, allowed table, exit status, text expected in the output)
            ('#include "osi_api.h"\n', '', 0, '0 upward edges'),
            (upward, '', 1, 'thread.cpp includes "drv_uart.h" of driver/uart'),
            (upward, edge + '  # the reason\n', 0, '1 upward edges, 1 allowed, 0 problems'),
            (upward, edge + '\n', 1, 'expected "<file> -> <header>  # <reason>"'),
            ('#include "osi_api.h"\n', edge + '  # the reason\n', 1, 'no longer an upward edge'),
        ]
        for source, allowed, status, text in cases:
            with self.subTest(source=source, allowed=allowed), tempfile.TemporaryDirectory() as root:
                make_tree(root, source)
                code, out = run(root, allowed)
                self.assertEqual(code, status, out)
                self.assertIn(text, out)

    def test_weak_references(self):
        # A weak declaration names a symbol without including its header: the
        # link binds it to the upper component all the same.
        allowed = 'components/kernel/src/thread.cpp -> weak app_hook  # the reason\n'
        cases = [
            # (kernel source, allowed table, exit status, text expected in the output)
            ('extern "C" void app_hook(void) __attribute__((weak));\n', '', 1,
             'thread.cpp names "app_hook" of app weakly'),
            ('extern "C" void app_hook(void)\n    __attribute__((weak, alias("kernel_hook")));\n', '', 1,
             'names "app_hook" of app weakly'),
            ('__attribute__((weak)) int app_level = 3;\n', '', 1, 'names "app_level" of app weakly'),
            ('#define K_WEAK __attribute__((weak))\nvoid app_hook(void) K_WEAK;\n', '', 1,
             'names "app_hook" of app weakly'),
            ('#pragma weak app_hook\nvoid app_hook(void);\n', '', 1, 'names "app_hook" of app weakly'),
            ('extern "C" void app_hook(void) __attribute__((weak));\n', allowed, 0,
             '1 upward edges, 1 allowed, 0 problems'),
            # A call of the symbol or a weak name no component declares is no edge.
            ('void f(void) { app_hook(); }\nvoid nobody(void) __attribute__((weak));\n', '', 0,
             '0 upward edges'),
            ('void f(void) {}\n', allowed, 1, 'no longer an upward edge'),
        ]
        for source, table, status, text in cases:
            with self.subTest(source=source, allowed=table), tempfile.TemporaryDirectory() as root:
                make_tree(root, source)
                code, out = run(root, table)
                self.assertEqual(code, status, out)
                self.assertIn(text, out)

    def test_nested_component_and_list(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, '#include "osi_api.h"\n')
            # app/sub is its own component of the same layer as app: not upward.
            code, out = run(root, '')
            self.assertEqual(code, 0, out)
            write(root, 'components/driver/uart/src/uart.cpp', '#include "app_sub.h"\n')
            code, out = run(root, '', '--list')
            self.assertEqual(code, 0, out)
            self.assertIn('components/driver/uart/src/uart.cpp -> app_sub.h  # driver/uart (mid) -> app/sub (high)',
                          out)

    def test_component_in_no_layer(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, '')
            write(root, 'components/extra/CMakeLists.txt', 'fw_component(extra)\n')
            code, out = run(root, '')
            self.assertEqual(code, 1, out)
            self.assertIn('components/extra: in no layer', out)


if __name__ == '__main__':
    unittest.main()
