"""The morvane-2 unified edition: the native building blocks in `host`, the
engine over them in `engine`."""
