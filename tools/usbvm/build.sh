#!/usr/bin/env bash
# Builds the USB test VM into a cache folder (default ~/.cache/usbvm): Debian's
# kernel, unpacked from its package (installing it would run this machine's
# initramfs hooks), and an initramfs of busybox and the USB modules the tests
# need. Quick when the folder is up to date. Prints the folder.
#
#   tools/usbvm/build.sh [CACHE_DIR]
#   tools/usbvm/run.sh   (starts it on a module's run/usb)
#
# The initramfs is named by a digest of what goes into it
# (initramfs-<digest>.cpio.gz); "initramfs.current" in the folder names the
# one this checkout built last. Builds that share the folder take turns
# (a lock), so concurrent test runs never see a half-written file.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/usbvm}
mkdir -p "$cache"
cd "$cache"
exec 9>"$cache/.lock"
flock 9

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

# The modules, in load order (the init script loads them in this order too).
usb_modules="usb/common/usb-common usb/core/usbcore usb/host/xhci-hcd usb/host/xhci-pci usb/class/cdc-acm usb/serial/usbserial"
net_modules="net/mii net/usb/usbnet net/usb/cdc_ether net/usb/rndis_host"

digest=$( (cat "$here/init" "$here/udhcpc.script"; echo "$version $usb_modules $net_modules"; sha256sum /bin/busybox) |
  sha256sum | cut -c1-16)
image=initramfs-$digest.cpio.gz
if [ ! -f "$image" ]; then
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,modules}
  cp /bin/busybox "$root/bin/busybox"
  for m in $usb_modules $net_modules; do
    cp "$mods/$m.ko" "$root/modules/"
  done
  install -m 755 "$here/init" "$root/init"
  install -m 755 "$here/udhcpc.script" "$root/bin/udhcpc.script"
  (cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) > "$image.new"
  mv "$image.new" "$image"
fi
echo "$image" > initramfs.current.new
mv initramfs.current.new initramfs.current
ln -sf "kernel/boot/vmlinuz-$version" vmlinuz.new
mv -T vmlinuz.new vmlinuz
echo "$cache"
