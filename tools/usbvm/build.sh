#!/usr/bin/env bash
# Builds the USB test VM into a cache folder (default ~/.cache/usbvm): Debian's
# kernel, unpacked from its package (installing it would run this machine's
# initramfs hooks), and an initramfs of busybox and the USB modules the tests
# need. Quick when the folder is up to date. Prints the folder.
#
#   tools/usbvm/build.sh [CACHE_DIR]
#   tools/usbvm/run.sh   (starts it on a module's run/usb)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/usbvm}
mkdir -p "$cache"
cd "$cache"

if [ ! -f kernel.stamp ]; then
  pkg=$(apt-cache depends linux-image-amd64 | sed -n 's/.*Depends: \(linux-image-[0-9].*\)/\1/p' | head -1)
  rm -rf kernel ./*.deb
  apt-get download "$pkg" >/dev/null 2>&1
  dpkg-deb -x ./*.deb kernel
  rm -f ./*.deb
  echo "$pkg" > kernel.stamp
fi
version=$(ls kernel/lib/modules | head -1)
mods=kernel/lib/modules/$version/kernel/drivers

# The initramfs: rebuilt when its init script changes.
if [ ! -f initramfs.cpio.gz ] || [ "$here/init" -nt initramfs.cpio.gz ]; then
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,modules}
  cp /bin/busybox "$root/bin/busybox"
  for m in common/usb-common core/usbcore host/xhci-hcd host/xhci-pci class/cdc-acm serial/usbserial; do
    cp "$mods/usb/$m.ko" "$root/modules/"
  done
  install -m 755 "$here/init" "$root/init"
  (cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) > initramfs.cpio.gz.new
  mv initramfs.cpio.gz.new initramfs.cpio.gz
fi
ln -sf "kernel/boot/vmlinuz-$version" vmlinuz
echo "$cache"
