#!/usr/bin/env python3
"""Prints where, relative to PREFIX, the Python running this looks for packages installed under PREFIX:

    python_site_dir.py PREFIX

the nearest of its site folders below PREFIX (Debian's python3: lib/python3.X/dist-packages for /usr/local,
lib/python3/dist-packages for /usr). For a prefix it does not search, the standard layout
lib/python3.X/site-packages, which PYTHONPATH then has to name."""
import os
import site
import sys
import sysconfig


def site_dir(prefix):
    prefix = os.path.abspath(prefix)
    below = [os.path.relpath(folder, prefix) for folder in site.getsitepackages()]
    below = [folder for folder in below if folder != os.curdir and not folder.startswith(os.pardir)]
    if below:
        # Nearest first: under /usr, /usr/local's folder is below too, but belongs to the other prefix.
        return min(below, key=lambda folder: folder.count(os.sep))
    standard = sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
    return os.path.relpath(standard, prefix)


if __name__ == "__main__":
    print(site_dir(sys.argv[1]))
