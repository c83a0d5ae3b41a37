#!/usr/bin/env bash
# Renders the PNG sizes of the program icon from its SVG. The PNGs are kept in the repository,
# so a build needs no SVG renderer; run this after changing the SVG (needs rsvg-convert, from
# Debian's librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/icons"
svg=org.quorvel.Quorvel.svg
for size in 16 24 32 48 64 128 256; do
  mkdir -p "hicolor/${size}x${size}/apps"
  rsvg-convert --width "$size" --height "$size" "$svg" \
    --output "hicolor/${size}x${size}/apps/org.quorvel.Quorvel.png"
done
