"""python -m avatargen OUT_DIR [--width W --height H --crop C --frames N --seed S] [--pack OUT.imx]"""
from __future__ import annotations

import argparse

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
    p.add_argument("--pack", metavar="OUT.imx", help="also pack the bundle into this container")
    a = p.parse_args(argv)
    out = build_avatar(a.out, AvatarSpec(width=a.width, height=a.height, crop=a.crop, frames=a.frames, seed=a.seed))
    print(out)
    if a.pack:
        print(pack(out, a.pack))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
