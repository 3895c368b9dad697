"""Teeth-borrow errors.

Stands in for the package's teeth-borrow module, which lives outside this
repository. `kind` "install" means the borrow's runtime is missing here.
"""


class BorrowUnavailable(Exception):
    def __init__(self, message, detail=None, kind=""):
        super().__init__(message)
        self.detail = detail
        self.kind = kind
