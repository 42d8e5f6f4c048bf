#!/usr/bin/env bash
# Builds the test VM into a cache folder (default ~/.cache/usbvm): Debian's
# kernel, unpacked from its package (installing it would run this machine's
# initramfs hooks), and an initramfs of busybox, the USB modules, the PPP
# modules, the USB network modules, the PPP
# modules and pppd with chat (unpacked from Debian's ppp package; their
# shared libraries are this machine's, which has the same release), and
# Linux's Bluetooth stack (its modules, the H4 line discipline) with BlueZ's
# tools and daemon (and D-Bus's daemon for it) from this machine, and Linux's
# USB audio driver with ALSA's aplay and arecord. One VM serves the USB, the
# PPP dial-up, the Bluetooth and the USB audio tests. Quick when the folder is up
# to date. Prints the folder (with --initrd: the initramfs's path).
#
#   tools/usbvm/build.sh [--initrd] [CACHE_DIR]
#   tools/usbvm/run.sh   (starts it on a module's run/usb, or run/uart1 with --ppp)
#
# The initramfs is named by a digest of what goes into it
# (initramfs-<digest>.cpio.gz): checkouts of different ages share the cache
# folder and each finds its own; "initramfs.current" names the one this
# checkout built last. Builds that share the folder take turns (a lock), so
# concurrent test runs never see a half-written file.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
print=folder
if [ "${1:-}" = --initrd ]; then print=initrd; shift; fi
cache=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/usbvm}
mkdir -p "$cache"
cd "$cache"
exec 9>"$cache/.lock"
flock 9

# A Debian package unpacked into the folder $2 once; $3 names the stamp.
unpack() {
  local pkg=$1 into=$2 stamp=$3 tmp
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$pkg" ] && return 0
  tmp=$(mktemp -d)
  rm -rf "$into"
  (cd "$tmp" && apt-get download "$pkg" >/dev/null 2>&1) || { echo "apt-get download $pkg failed" >&2; rm -rf "$tmp"; exit 1; }
  dpkg-deb -x "$tmp"/*.deb "$into"
  rm -rf "$tmp"
  echo "$pkg" > "$stamp"
}

unpack "$(apt-cache depends linux-image-amd64 | sed -n 's/.*Depends: \(linux-image-[0-9].*\)/\1/p' | head -1)" \
  kernel kernel.stamp
unpack ppp ppp ppp.stamp
version=$(ls kernel/lib/modules | head -1)
mods=kernel/lib/modules/$version/kernel/drivers

# The modules, in load order (the init script loads them in this order too).
usb_modules="usb/common/usb-common usb/core/usbcore usb/host/xhci-hcd usb/host/xhci-pci usb/class/cdc-acm usb/serial/usbserial"
net_modules="net/mii net/usb/usbnet net/usb/cdc_ether net/usb/rndis_host"
ppp_modules="net/slip/slhc net/ppp/ppp_generic net/ppp/ppp_async"
# Relative to the kernel's module folder: Bluetooth and what it needs.
bt_modules="net/rfkill/rfkill lib/crc16 crypto/ecc crypto/ecdh_generic crypto/cmac
  crypto/sha512_generic crypto/jitterentropy_rng crypto/drbg net/bluetooth/bluetooth
  drivers/bluetooth/btintel drivers/bluetooth/btbcm drivers/bluetooth/btrtl drivers/bluetooth/btqca
  drivers/bluetooth/hci_uart net/bluetooth/rfcomm/rfcomm"
bt_tools="/usr/bin/btattach /usr/bin/btmon /usr/bin/hciconfig /usr/bin/hcitool /usr/bin/l2ping /usr/bin/l2test /usr/bin/sdptool
  /usr/bin/rfcomm /usr/libexec/bluetooth/obexd /usr/bin/obexctl
  /usr/libexec/bluetooth/bluetoothd /usr/bin/bluetoothctl /usr/bin/dbus-daemon"
for t in $bt_tools; do
  [ -x "$t" ] || { echo "$t missing (Debian's bluez, bluez-test-tools, bluez-obexd and dbus-daemon)" >&2; exit 1; }
done
# Relative to the kernel's module folder: Linux's USB audio driver and what
# it needs, and ALSA's aplay (arecord is the same program) with its
# configuration.
sound_modules="sound/soundcore sound/core/snd sound/core/snd-timer sound/core/snd-pcm sound/core/snd-hwdep
  sound/core/snd-seq-device sound/core/snd-rawmidi sound/usb/snd-usbmidi-lib drivers/media/mc/mc
  sound/usb/snd-usb-audio"
alsa_tools="/usr/bin/aplay"
[ -x /usr/bin/aplay ] && [ -f /usr/share/alsa/alsa.conf ] || { echo "aplay missing (Debian's alsa-utils)" >&2; exit 1; }

digest=$( (cat "$here/init" "$here/dial" "$here/udhcpc.script" "$here/build.sh" ppp.stamp kernel.stamp
           sha256sum /bin/busybox $bt_tools $alsa_tools /usr/share/alsa/alsa.conf) | sha256sum | cut -c1-16)
image=initramfs-$digest.cpio.gz
if [ ! -f "$image" ]; then
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,modules,etc/ppp,var/run,usr/sbin,lib64,lib/x86_64-linux-gnu}
  cp /bin/busybox "$root/bin/busybox"
  for m in $usb_modules $net_modules $ppp_modules; do
    cp "$mods/$m.ko" "$root/modules/"
  done
  for m in $bt_modules $sound_modules; do
    cp "kernel/lib/modules/$version/kernel/$m.ko" "$root/modules/"
  done
  cp ppp/usr/sbin/pppd ppp/usr/sbin/chat "$root/usr/sbin/"
  mkdir -p "$root/usr/bin"
  for t in $bt_tools; do
    mkdir -p "$root$(dirname "$t")"
    cp "$t" "$root$t"
  done
  mkdir -p "$root/usr/share"
  cp $alsa_tools "$root/usr/bin/"
  ln -s aplay "$root/usr/bin/arecord"
  cp -r /usr/share/alsa "$root/usr/share/alsa"
  rm -rf "$root/usr/share/alsa/ucm" "$root/usr/share/alsa/ucm2"
  # Their libraries and loader, as this machine resolves them.
  for lib in $(ldd ppp/usr/sbin/pppd ppp/usr/sbin/chat $bt_tools $alsa_tools | grep -o '/[^ ]*\.so[^ ]*' | sort -u); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
  # obexd turns OBEX names (UTF-16) into file names with the C library's converter.
  gconv=/usr/lib/x86_64-linux-gnu/gconv
  mkdir -p "$root$gconv"
  cp "$gconv/gconv-modules" "$gconv/UTF-16.so" "$root$gconv/"
  install -m 755 "$here/init" "$root/init"
  install -m 755 "$here/dial" "$root/bin/dial"
  install -m 755 "$here/udhcpc.script" "$root/bin/udhcpc.script"
  (cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) > "$image.new"
  mv "$image.new" "$image"
fi
echo "$image" > initramfs.current.new
mv initramfs.current.new initramfs.current
ln -sf "kernel/boot/vmlinuz-$version" vmlinuz.new
mv -T vmlinuz.new vmlinuz
if [ "$print" = initrd ]; then echo "$cache/$image"; else echo "$cache"; fi
