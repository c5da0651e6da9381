"""The lifetime shared by the package's objects that own a library object: closed by close(), at the end of a
with block, or when collected."""


class Closing:
    def close(self):
        raise NotImplementedError

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass  # late in interpreter shutdown the library may be gone already
