#!/usr/bin/env bash
# Starts the USB test VM by hand on a virtual module's USB port, with a shell
# on this terminal (Ctrl-A X quits qemu; "poweroff -f" in the VM too).
#
#   tools/usbvm/run.sh [RUN_DIR]     (default: run, the module's run directory)
#
# The VM's Linux enumerates the module through qemu's usb-redir device; the
# serial functions appear as /dev/ttyACM* once cdc-acm binds, the network
# function (ECM or RNDIS) as usb0 (then "udhcpc -i usb0 -s /bin/udhcpc.script"
# takes the module's lease).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
run_dir=${1:-run}
cache=$("$here/build.sh")
exec qemu-system-x86_64 -m 256 -nographic -no-reboot \
  -kernel "$cache/vmlinuz" -initrd "$cache/$(cat "$cache/initramfs.current")" -append "console=ttyS0 quiet" \
  -device qemu-xhci,id=xhci -chardev socket,id=usbredir0,path="$run_dir/usb" \
  -device usb-redir,chardev=usbredir0,bus=xhci.0
