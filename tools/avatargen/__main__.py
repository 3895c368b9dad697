"""python -m avatargen OUT_DIR [--width W --height H --crop C --frames N --seed S --drive-frames D]
[--drive-face] [--extra JSON] [--pack OUT.imx]"""
from __future__ import annotations

import argparse
import json

from . import AvatarSpec, build_avatar
from .container import pack


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="avatargen", description="Write a synthetic avatar bundle.")
    p.add_argument("out", help="bundle directory to write")
    p.add_argument("--width", type=int, default=AvatarSpec.width)
    p.add_argument("--height", type=int, default=AvatarSpec.height)
    p.add_argument("--crop", type=int, default=AvatarSpec.crop)
    p.add_argument("--frames", type=int, default=AvatarSpec.frames)
    p.add_argument("--seed", type=int, default=AvatarSpec.seed)
    p.add_argument("--drive-frames", type=int, default=AvatarSpec.drive_frames, help="idle loop rows (0: NT)")
    p.add_argument("--drive-face", action="store_true",
                   help="driver frames show the avatar's face at rest where its crops are pasted")
    p.add_argument("--extra", type=json.loads, default={}, metavar="JSON",
                   help='per-writer options, e.g. {"identity": {"prior": "video"}}')
    p.add_argument("--pack", metavar="OUT.imx", help="also pack the bundle into this container")
    a = p.parse_args(argv)
    out = build_avatar(a.out, AvatarSpec(width=a.width, height=a.height, crop=a.crop, frames=a.frames, seed=a.seed,
                                           drive_frames=a.drive_frames, drive_face=a.drive_face, extra=a.extra))
    print(out)
    if a.pack:
        print(pack(out, a.pack))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
