#!/usr/bin/env bash
# Host instructions per second of audio for each of our decoders and
# encoders, and that figure as a share of a 500 MHz core. Each workload runs
# on 1 s and on 2 s of audio under qemu's single-step instruction log; the
# difference is one second's count (start-up cancels out). Input files come
# from our encoders (AMR), lame (MP3) and sbcenc (SBC).
#   run_audio_codec_bench.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
bench=$build/components/audio/bench/audio_codec_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
count() {
  qemu-i386 -singlestep -d nochain,exec -D /dev/stdout "$bench" "$@" 2>/dev/null | grep -c '^Trace'
}
report() { # what a b
  awk -v a="$2" -v b="$3" -v what="$1" \
    'BEGIN { d = b - a; printf "audio %-14s %12.0f host instructions per second of audio, %.2f%% of a 500 MHz core\n", what, d, d / 5e6 }'
}
for s in 1 2; do
  for f in amrnb amrwb; do qemu-i386 "$bench" encode "$f" "$s" "$work/$f.$s" >/dev/null; done
  sox -n -r 44100 -c 2 -b 16 -e signed "$work/pcm.$s.raw" synth "$s" sine 440 sine 660
  lame --quiet -r -s 44.1 --bitwidth 16 --signed --little-endian -b 128 "$work/pcm.$s.raw" "$work/mp3.$s"
  sox -n -r 44100 -c 2 -b 16 -e signed "$work/au.$s.au" synth "$s" sine 440 sine 660
  sbcenc -s 8 -b 32 "$work/au.$s.au" > "$work/sbc.$s"
done
for f in amrnb amrwb; do
  report "encode $f" "$(count encode "$f" 1 "$work/x")" "$(count encode "$f" 2 "$work/x")"
  report "decode $f" "$(count decode "$f" "$work/$f.1")" "$(count decode "$f" "$work/$f.2")"
done
report "decode mp3" "$(count decode mp3 "$work/mp3.1")" "$(count decode mp3 "$work/mp3.2")"
report "decode sbc" "$(count decode sbc "$work/sbc.1" 44100 2)" "$(count decode sbc "$work/sbc.2" 44100 2)"
echo "PASS audio codec bench"
