"""python -m avatargen OUT_DIR [--width W --height H --crop C --frames N --seed S]"""
from __future__ import annotations

import argparse

from . import AvatarSpec, build_avatar


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="avatargen", description="Write a synthetic avatar bundle.")
    p.add_argument("out", help="bundle directory to write")
    p.add_argument("--width", type=int, default=AvatarSpec.width)
    p.add_argument("--height", type=int, default=AvatarSpec.height)
    p.add_argument("--crop", type=int, default=AvatarSpec.crop)
    p.add_argument("--frames", type=int, default=AvatarSpec.frames)
    p.add_argument("--seed", type=int, default=AvatarSpec.seed)
    a = p.parse_args(argv)
    out = build_avatar(a.out, AvatarSpec(width=a.width, height=a.height, crop=a.crop, frames=a.frames, seed=a.seed))
    print(out)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
