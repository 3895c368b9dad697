"""Stand-in for the package's full-body module, which lives outside this
repository: the least that pose_track's callers need. pose_T returns the
driving keypoints relative to the source keypoints, (T, 21, 3)."""
import numpy as np


def pose_T(x_s, kp):
    kp = np.asarray(kp, np.float32).reshape(-1, 21, 3)
    return kp - np.asarray(x_s, np.float32).reshape(1, 21, 3)
