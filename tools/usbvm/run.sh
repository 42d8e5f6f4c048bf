#!/usr/bin/env bash
# Starts the test VM by hand on a virtual module, with a shell on this
# terminal (Ctrl-A X quits qemu; "poweroff -f" in the VM too).
#
#   tools/usbvm/run.sh [--ppp] [--usb] [--append KERNEL_ARGS] [RUN_DIR]
#
# RUN_DIR is the module's run directory (default: run).
#   (no option) the VM's Linux enumerates the module's USB port (RUN_DIR/usb)
#               through qemu's usb-redir device; the serial functions appear
#               as /dev/ttyACM* once cdc-acm binds, the network function
#               (ECM or RNDIS) as usb0 (then "udhcpc -i usb0 -s
#               /bin/udhcpc.script" takes the module's lease).
#   --ppp       the VM's second serial port, ttyS1, is the module's main AT
#               port (RUN_DIR/uart1): "dial" in the VM dials it up with pppd.
#   --usb       with --ppp: the USB port as well.
#   --bt SOCKET the VM's second serial port, ttyS1, is an H4 Bluetooth
#               controller behind SOCKET (an emulated controller server's,
#               btvirt -s); "usbvm=bt usbvm.btaddr=..." runs the peer.
#   --append    more kernel command-line words (the tests' "usbvm=...").
#   --initrd-extra FILE  a gzipped cpio archive whose files join the VM's
#               root (the audio test's tone); FILE.joined is left beside it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usb=1 ppp=0 bt="" append="" extra=""
while [ $# -gt 0 ]; do
  case $1 in
    --ppp) ppp=1; [ "$usb" = 1 ] && usb=0 ;;
    --usb) usb=2 ;;
    --bt) bt=$2; usb=0; shift ;;
    --append) append="$append $2"; shift ;;
    --initrd-extra) extra=$2; shift ;;
    -*) sed -n '2,18s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
run_dir=${1:-run}
initrd=$("$here/build.sh" --initrd)
cache=$(dirname "$initrd")
if [ -n "$extra" ]; then
  # Linux unpacks concatenated archives one after the other; the joined
  # file lies beside FILE (its owner removes both).
  cat "$initrd" "$extra" > "$extra.joined"
  initrd=$extra.joined
fi
# no_timer_check: the emulated timer of a VM on a busy host misses the
# kernel's boot-time check of the IO-APIC timer, which then panics.
args=(-m 256 -nographic -no-reboot -kernel "$cache/vmlinuz" -initrd "$initrd"
      -append "console=ttyS0 quiet no_timer_check$append" -serial mon:stdio)
if [ "$ppp" = 1 ]; then
  [ -e "$run_dir/uart1" ] || { echo "no $run_dir/uart1: is the virtual module running?" >&2; exit 1; }
  args+=(-chardev "serial,id=uart1,path=$(readlink -f "$run_dir/uart1")" -serial chardev:uart1)
fi
if [ -n "$bt" ]; then
  args+=(-chardev "socket,id=bt,path=$bt" -serial chardev:bt)
fi
if [ "$usb" != 0 ]; then
  args+=(-device qemu-xhci,id=xhci -chardev "socket,id=usbredir0,path=$run_dir/usb"
         -device usb-redir,chardev=usbredir0,bus=xhci.0)
fi
exec qemu-system-x86_64 "${args[@]}"
